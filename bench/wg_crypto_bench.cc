// The per-packet cost of transport encryption, the implementations side by side: our Aead (the
// data path's seal and open: OpenSSL's ChaCha20 and Poly1305 assembly called directly on Linux,
// libgcrypt on Windows), one packet per call and in the engine's batches (on Linux with ChaCha20
// in our own sixteen-lane vector passes where the processor has AVX-512), the same cipher called
// directly through libgcrypt and, on Linux, through OpenSSL's EVP, each on a context keyed once. On
// Windows it also asks the system's CNG for ChaCha20-Poly1305 and prints what it answers. Packets
// of 64, 1296 and 8192 bytes; one thread, and two threads at once (our Aead shared by both, as two
// engine workers share a key pair; the raw loops a context each).
//
// Prints, per case, the median over the repetitions of the CPU time per packet of each thread
// (the machine is shared, so wall time is printed beside it but CPU time is the figure).
//
//   wg_crypto_bench [seconds per measurement, default 0.3] [repetitions, default 5]
#include <gcrypt.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "wg/crypto.h"

#ifdef _WIN32
#include <windows.h>

#include <bcrypt.h>  // after windows.h, whose types it uses
#else
#include <openssl/evp.h>
#endif

namespace qv::wg {
namespace {

constexpr size_t kSizes[] = {64, 1296, 8192};

void Nonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One thread's loop: seals in place, or opens a packet sealed beforehand into a second buffer.
// Returns false when an operation fails.
class Worker {
 public:
  virtual ~Worker() = default;
  virtual bool Seal(uint64_t counter, std::vector<uint8_t>& buf, size_t n) = 0;
  virtual bool Open(uint64_t counter, const std::vector<uint8_t>& sealed,
                    std::vector<uint8_t>& out) = 0;
  // Packets each call handles.
  virtual size_t PerCall() const { return 1; }
};

// One implementation: makes a worker per thread under one key.
struct Impl {
  std::string name;
  std::function<std::unique_ptr<Worker>(const Key32&)> make;
};

class OursWorker : public Worker {
 public:
  explicit OursWorker(Aead& aead) : aead_(aead) {}
  bool Seal(uint64_t counter, std::vector<uint8_t>& buf, size_t n) override {
    return aead_.Seal(counter, std::span(buf).first(n), std::span(buf).first(n + kTagLen));
  }
  bool Open(uint64_t counter, const std::vector<uint8_t>& sealed,
            std::vector<uint8_t>& out) override {
    return aead_.Open(counter, sealed, out);
  }

 private:
  Aead& aead_;
};

// Our Aead's batch calls, as the engine makes them: a batch of kBatch packets of one key pair
// with consecutive counters per call. Open copies the sealed packet into each of the batch's
// buffers first (the batch opens in place), and that copy counts in its time.
class OursBatchWorker : public Worker {
 public:
  static constexpr size_t kBatch = 16;
  explicit OursBatchWorker(Aead& aead) : aead_(aead) {}
  size_t PerCall() const override { return kBatch; }
  bool Seal(uint64_t counter, std::vector<uint8_t>& /*buf*/, size_t n) override {
    Resize(n);
    for (size_t i = 0; i < kBatch; ++i) msgs_[i] = {counter * kBatch + i, bufs_[i], false};
    aead_.SealBatch(msgs_);
    return AllOk();
  }
  bool Open(uint64_t counter, const std::vector<uint8_t>& sealed,
            std::vector<uint8_t>& /*out*/) override {
    Resize(sealed.size() - kTagLen);
    for (size_t i = 0; i < kBatch; ++i) {
      std::memcpy(bufs_[i].data(), sealed.data(), sealed.size());
      msgs_[i] = {counter, bufs_[i], false};
    }
    aead_.OpenBatch(msgs_);
    return AllOk();
  }

 private:
  bool AllOk() const {
    return std::all_of(msgs_.begin(), msgs_.end(), [](const AeadMessage& m) { return m.ok; });
  }
  void Resize(size_t n) {
    for (auto& b : bufs_) b.resize(n + kTagLen, 0x42);
  }
  Aead& aead_;
  std::array<std::vector<uint8_t>, kBatch> bufs_;
  std::array<AeadMessage, kBatch> msgs_;
};

class GcryptWorker : public Worker {
 public:
  explicit GcryptWorker(const Key32& key) {
    gcry_cipher_open(&h_, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0);
    gcry_cipher_setkey(h_, key.data(), key.size());
  }
  ~GcryptWorker() override { gcry_cipher_close(h_); }
  bool Seal(uint64_t counter, std::vector<uint8_t>& buf, size_t n) override {
    uint8_t nonce[12];
    Nonce(nonce, counter);
    gcry_cipher_setiv(h_, nonce, 12);
    gcry_cipher_final(h_);
    return gcry_cipher_encrypt(h_, buf.data(), n, nullptr, 0) == 0 &&
           gcry_cipher_gettag(h_, buf.data() + n, kTagLen) == 0;
  }
  bool Open(uint64_t counter, const std::vector<uint8_t>& sealed,
            std::vector<uint8_t>& out) override {
    uint8_t nonce[12];
    Nonce(nonce, counter);
    gcry_cipher_setiv(h_, nonce, 12);
    gcry_cipher_final(h_);
    const size_t n = out.size();
    return gcry_cipher_decrypt(h_, out.data(), n, sealed.data(), n) == 0 &&
           gcry_cipher_checktag(h_, sealed.data() + n, kTagLen) == 0;
  }

 private:
  gcry_cipher_hd_t h_ = nullptr;
};

#ifndef _WIN32
class EvpWorker : public Worker {
 public:
  explicit EvpWorker(const Key32& key) {
    static EVP_CIPHER* const kCipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    ctx_ = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx_, kCipher, key.data(), nullptr, 1, nullptr);
  }
  ~EvpWorker() override { EVP_CIPHER_CTX_free(ctx_); }
  bool Seal(uint64_t counter, std::vector<uint8_t>& buf, size_t n) override {
    uint8_t nonce[12];
    Nonce(nonce, counter);
    int len = 0;
    return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, 1, nullptr) == 1 &&
           EVP_CipherUpdate(ctx_, buf.data(), &len, buf.data(), static_cast<int>(n)) == 1 &&
           EVP_CipherFinal_ex(ctx_, buf.data() + n, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagLen, buf.data() + n) == 1;
  }
  bool Open(uint64_t counter, const std::vector<uint8_t>& sealed,
            std::vector<uint8_t>& out) override {
    uint8_t nonce[12];
    Nonce(nonce, counter);
    const size_t n = out.size();
    uint8_t tag[kTagLen];
    std::memcpy(tag, sealed.data() + n, kTagLen);
    int len = 0;
    return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, 0, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) == 1 &&
           EVP_CipherUpdate(ctx_, out.data(), &len, sealed.data(), static_cast<int>(n)) == 1 &&
           EVP_CipherFinal_ex(ctx_, tag, &len) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};
#endif

struct Sample {
  double cpu_ns = 0;   // CPU time per packet, averaged over the threads
  double wall_ns = 0;  // wall time per packet, likewise
  bool ok = true;
};

// Runs `threads` workers of impl for `seconds`, all under one key.
Sample Measure(const Impl& impl, bool seal, size_t size, int threads, double seconds) {
  Key32 key = GeneratePrivateKey();
  std::vector<uint8_t> plain(size, 0x42);
  std::vector<uint8_t> sealed(size + kTagLen);
  { Aead(key).Seal(7, plain, sealed); }
  std::vector<std::unique_ptr<Worker>> workers;
  workers.reserve(threads);
  for (int t = 0; t < threads; ++t) workers.push_back(impl.make(key));
  std::vector<double> cpu(threads), wall(threads);
  std::vector<uint64_t> count(threads);
  std::vector<char> ok(threads, 1);
  auto run = [&](int t) {
    std::vector<uint8_t> buf(size + kTagLen, 0x42);
    std::vector<uint8_t> out(size);
    uint64_t counter = static_cast<uint64_t>(t) << 48;
    uint64_t n = 0;
    const double c0 = ThreadCpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    const auto end = w0 + std::chrono::duration<double>(seconds);
    do {
      for (int i = 0; i < 64; ++i, n += workers[t]->PerCall()) {
        bool good =
            seal ? workers[t]->Seal(counter++, buf, size) : workers[t]->Open(7, sealed, out);
        if (!good) ok[t] = 0;
      }
    } while (std::chrono::steady_clock::now() < end);
    cpu[t] = ThreadCpuSeconds() - c0;
    wall[t] = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    count[t] = n;
  };
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (int t = 0; t < threads; ++t) pool.emplace_back(run, t);
  for (auto& th : pool) th.join();
  Sample s;
  for (int t = 0; t < threads; ++t) {
    s.cpu_ns += cpu[t] * 1e9 / static_cast<double>(count[t]) / threads;
    s.wall_ns += wall[t] * 1e9 / static_cast<double>(count[t]) / threads;
    s.ok = s.ok && ok[t] != 0;
  }
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

#ifdef _WIN32
// Whether CNG offers ChaCha20-Poly1305 (Windows 10 2004 and later name it so).
void ProbeCng() {
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS st = BCryptOpenAlgorithmProvider(&alg, L"CHACHA20_POLY1305", nullptr, 0);
  std::printf("CNG BCryptOpenAlgorithmProvider(\"CHACHA20_POLY1305\"): status 0x%08lx%s\n",
              static_cast<unsigned long>(st),
              st == 0 ? " (offered; not measured by this build)" : " (not offered)");
  if (st == 0) BCryptCloseAlgorithmProvider(alg, 0);
}
#endif

int Main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.3;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  if (!InitCrypto()) {
    std::fprintf(stderr, "crypto init failed\n");
    return 1;
  }
  std::printf("libgcrypt %s", gcry_check_version(nullptr));
#ifndef _WIN32
  std::printf(", %s", OpenSSL_version(OPENSSL_VERSION));
#endif
  std::printf("; %.2f s per measurement, median of %d\n", seconds, reps);
#ifdef _WIN32
  ProbeCng();
#endif

  std::unique_ptr<Aead> shared;  // our Aead, shared by the threads of one measurement
  std::vector<Impl> impls;
  impls.push_back({"ours (Aead)", [&](const Key32& key) -> std::unique_ptr<Worker> {
                     if (!shared) shared = std::make_unique<Aead>(key);
                     return std::make_unique<OursWorker>(*shared);
                   }});
  impls.push_back({"ours (Aead batches of 16)", [&](const Key32& key) -> std::unique_ptr<Worker> {
                     if (!shared) shared = std::make_unique<Aead>(key);
                     return std::make_unique<OursBatchWorker>(*shared);
                   }});
  impls.push_back({"libgcrypt", [](const Key32& key) -> std::unique_ptr<Worker> {
                     return std::make_unique<GcryptWorker>(key);
                   }});
#ifndef _WIN32
  impls.push_back({"OpenSSL EVP", [](const Key32& key) -> std::unique_ptr<Worker> {
                     return std::make_unique<EvpWorker>(key);
                   }});
#endif

  struct Case {
    size_t impl;
    bool seal;
    size_t size;
    int threads;
    std::vector<double> cpu, wall;
    bool ok = true;
  };
  std::vector<Case> cases;
  for (int threads : {1, 2}) {
    for (bool seal : {true, false}) {
      for (size_t size : kSizes) {
        for (size_t i = 0; i < impls.size(); ++i) cases.push_back({i, seal, size, threads, {}, {}});
      }
    }
  }
  // Repetitions outermost, so a burst of load elsewhere spreads over all cases.
  for (int r = 0; r < reps; ++r) {
    for (auto& c : cases) {
      shared.reset();
      Sample s = Measure(impls[c.impl], c.seal, c.size, c.threads, seconds);
      shared.reset();
      c.cpu.push_back(s.cpu_ns);
      c.wall.push_back(s.wall_ns);
      c.ok = c.ok && s.ok;
    }
  }
  std::printf(
      "| implementation | op | bytes | threads | CPU ns/packet | wall ns/packet | GB/s per"
      " thread (CPU) |\n|---|---|---|---|---|---|---|\n");
  bool all_ok = true;
  for (auto& c : cases) {
    const double cpu = Median(c.cpu);
    std::printf("| %s | %s | %zu | %d | %.0f | %.0f | %.2f |%s\n", impls[c.impl].name.c_str(),
                c.seal ? "seal" : "open", c.size, c.threads, cpu, Median(c.wall),
                static_cast<double>(c.size) / cpu, c.ok ? "" : " FAILED");
    all_ok = all_ok && c.ok;
  }
  return all_ok ? 0 : 1;
}

}  // namespace
}  // namespace qv::wg

int main(int argc, char** argv) { return qv::wg::Main(argc, argv); }
