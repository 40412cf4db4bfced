// The per-packet cost of transport encryption: our Aead (the data path's seal and open)
// against the same libgcrypt calls made directly on the same 1280-byte packet, so the figure
// that matters is the difference: what our wrapper adds per packet.
#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "wg/crypto.h"

namespace qv::wg {
namespace {

constexpr size_t kPacket = 1280;

struct Fixture {
  Key32 key = GeneratePrivateKey();
  std::vector<uint8_t> buf = std::vector<uint8_t>(kPacket + kTagLen, 0x42);
  std::vector<uint8_t> out = std::vector<uint8_t>(kPacket, 0);
};

void Nonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

gcry_cipher_hd_t RawHandle(const Key32& key) {
  gcry_cipher_hd_t h = nullptr;
  gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0);
  gcry_cipher_setkey(h, key.data(), key.size());
  return h;
}

void BM_SealOurs(benchmark::State& state) {
  static Fixture f;
  static Aead aead(f.key);  // shared by the threads of the threaded run
  std::vector<uint8_t> buf = f.buf;
  uint64_t counter = static_cast<uint64_t>(state.thread_index()) << 48;
  for (auto _ : state) {
    bool ok = aead.Seal(counter++, std::span(buf).first(kPacket), buf);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_SealOurs);
BENCHMARK(BM_SealOurs)->Threads(2);

void BM_SealRaw(benchmark::State& state) {
  Fixture f;
  gcry_cipher_hd_t h = RawHandle(f.key);
  uint64_t counter = 0;
  uint8_t nonce[12];
  for (auto _ : state) {
    Nonce(nonce, counter++);
    gcry_cipher_setiv(h, nonce, 12);
    gcry_cipher_final(h);
    gcry_cipher_encrypt(h, f.buf.data(), kPacket, nullptr, 0);
    gcry_cipher_gettag(h, f.buf.data() + kPacket, kTagLen);
    benchmark::DoNotOptimize(f.buf.data());
  }
  gcry_cipher_close(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_SealRaw);

// What handle reuse saves: a handle opened and keyed for every packet.
void BM_SealOneShotNewHandleEachPacket(benchmark::State& state) {
  Fixture f;
  uint64_t counter = 0;
  for (auto _ : state) {
    bool ok = AeadSeal(f.key, counter++, std::span(f.buf).first(kPacket), f.buf, {});
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_SealOneShotNewHandleEachPacket);

// Open authenticates a sealed packet and writes the plaintext beside it, every iteration the
// same packet (a replay check is not part of this cost).
void BM_OpenOurs(benchmark::State& state) {
  Fixture f;
  Aead aead(f.key);
  aead.Seal(7, std::span(f.buf).first(kPacket), f.buf);
  for (auto _ : state) {
    bool ok = aead.Open(7, f.buf, f.out);
    if (!ok) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(f.out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_OpenOurs);

void BM_OpenRaw(benchmark::State& state) {
  Fixture f;
  Aead(f.key).Seal(7, std::span(f.buf).first(kPacket), f.buf);
  gcry_cipher_hd_t h = RawHandle(f.key);
  uint8_t nonce[12];
  for (auto _ : state) {
    Nonce(nonce, 7);
    gcry_cipher_setiv(h, nonce, 12);
    gcry_cipher_final(h);
    gcry_cipher_decrypt(h, f.out.data(), kPacket, f.buf.data(), kPacket);
    if (gcry_cipher_checktag(h, f.buf.data() + kPacket, kTagLen) != 0) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(f.out.data());
  }
  gcry_cipher_close(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_OpenRaw);

}  // namespace
}  // namespace qv::wg

BENCHMARK_MAIN();
