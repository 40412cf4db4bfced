// ChaCha20-Poly1305 on Linux (the data path's Aead, and the handshake's and the cookies' seal and
// open): OpenSSL's ChaCha20 and Poly1305 assembly (AVX-512, AVX2 or SSSE3, chosen by libcrypto's
// own CPU probe), linked from libcrypto's static archive. Only those objects and the probe come
// along: about 40 kB of code and no heap, against the 3 MB that loading libcrypto and fetching
// the cipher through EVP costs a process, and without EVP's few hundred nanoseconds of
// bookkeeping per packet, which at MTU size was a third of the cipher's time.
//
// These are the library's internal entry points (its EVP cipher calls them the same way), so
// their declarations are ours; the unit tests check the result against the RFC 8439 vectors and
// byte for byte against libgcrypt on every build.
//
// The data path's batches (SealBatch, OpenBatch) go faster where the processor has AVX-512: the
// library's ChaCha20 computes sixteen blocks of one message per pass, so the few blocks past a
// message's last full run of sixteen, and the block that keys Poly1305, cost a whole pass each
// message. Those blocks of a batch's messages share the passes of our sixteen-lane ChaCha20
// instead (chacha_lanes.h), and the messages' full runs still go through the library.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wg/chacha_lanes.h"
#include "wg/crypto.h"

// The library's own names.
// NOLINTBEGIN(readability-identifier-naming)
extern "C" {
// Encrypts or decrypts len bytes of in to out (which may be in) with the ChaCha20 key stream
// for key (eight little-endian words) starting at counter[0], nonce counter[1..3].
void ChaCha20_ctr32(unsigned char* out, const unsigned char* in, size_t len, const void* key,
                    const uint32_t counter[4]);
// Poly1305 over a context of Poly1305_ctx_size() bytes, as the usual init, update, final.
size_t Poly1305_ctx_size(void);
void Poly1305_Init(void* ctx, const unsigned char key[32]);
void Poly1305_Update(void* ctx, const unsigned char* in, size_t len);
void Poly1305_Final(void* ctx, unsigned char mac[16]);
}
// NOLINTEND(readability-identifier-naming)

namespace qv::wg {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "ChaCha20_ctr32 takes the key as words");

// Room for the library's Poly1305 context on the stack; checked once against its real size.
constexpr size_t kPolyRoom = 256;

void CheckPolyRoom() {
  static const bool kFits = Poly1305_ctx_size() <= kPolyRoom;
  if (!kFits) {
    std::fprintf(stderr, "quorvane: crypto: libcrypto's Poly1305 context outgrew %zu bytes\n",
                 kPolyRoom);
    std::abort();
  }
}

// The nonce as words 13 to 15 of ChaCha20's state.
using NonceWords = std::array<uint32_t, 3>;

// WireGuard's transport nonce: 32 zero bits, then the counter in little-endian order.
NonceWords FromCounter(uint64_t counter) {
  return {0, static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32)};
}

NonceWords FromBytes(std::span<const uint8_t, 12> nonce) {
  NonceWords w;
  for (size_t i = 0; i < 3; ++i) {
    const uint8_t* p = nonce.data() + 4 * i;
    w[i] = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  return w;
}

// Messages up to this size are ciphered in one call with the key stream block that keys
// Poly1305 (block 0) in front of them, in a buffer on the stack: a call of the assembly costs
// about as much as a few hundred bytes of key stream, so one call instead of two takes a fifth
// off an MTU-sized packet and half off a small one, for a copy of the message.
constexpr size_t kJoinedMax = 4096 - 64;

// The tag over ad and the ciphertext, each padded to 16 bytes, then both lengths.
void Tag(const uint8_t one_time_key[32], std::span<const uint8_t> ad, const uint8_t* ciphertext,
         size_t n, uint8_t tag[kTagLen]) {
  static constexpr uint8_t kZeros[16] = {};
  alignas(64) unsigned char poly[kPolyRoom];
  Poly1305_Init(poly, one_time_key);
  Poly1305_Update(poly, ad.data(), ad.size());
  Poly1305_Update(poly, kZeros, (16 - ad.size() % 16) % 16);
  Poly1305_Update(poly, ciphertext, n);
  Poly1305_Update(poly, kZeros, (16 - n % 16) % 16);
  uint8_t lengths[16];
  for (int i = 0; i < 8; ++i) {
    lengths[i] = static_cast<uint8_t>(uint64_t{ad.size()} >> (8 * i));
    lengths[8 + i] = static_cast<uint8_t>(uint64_t{n} >> (8 * i));
  }
  Poly1305_Update(poly, lengths, sizeof lengths);
  Poly1305_Final(poly, tag);
  Wipe(poly, sizeof poly);
}

// Ciphers n bytes of in into the stack buffer joined, after block 0's key stream, whose first
// 32 bytes are then the one-time Poly1305 key. For n up to kJoinedMax.
void CipherJoined(const Key32& key, const NonceWords& nonce, const uint8_t* in, size_t n,
                  uint8_t* joined) {
  const uint32_t block[4] = {0, nonce[0], nonce[1], nonce[2]};
  std::memset(joined, 0, 64);
  if (n != 0) std::memcpy(joined + 64, in, n);
  ChaCha20_ctr32(joined, joined, 64 + n, key.data(), block);
}

// For longer messages: block 0's key stream on its own, the one-time Poly1305 key...
void OneTimeKey(const Key32& key, const NonceWords& nonce, uint8_t one_time_key[32]) {
  const uint32_t block[4] = {0, nonce[0], nonce[1], nonce[2]};
  std::memset(one_time_key, 0, 32);
  ChaCha20_ctr32(one_time_key, one_time_key, 32, key.data(), block);
}

// ...and the message from block 1 on, from in to out (which may be in).
void CipherFromBlock1(const Key32& key, const NonceWords& nonce, const uint8_t* in, size_t n,
                      uint8_t* out) {
  const uint32_t block[4] = {1, nonce[0], nonce[1], nonce[2]};
  ChaCha20_ctr32(out, in, n, key.data(), block);
}

bool Seal(const Key32& key, const NonceWords& nonce, std::span<const uint8_t> plaintext,
          std::span<uint8_t> out, std::span<const uint8_t> ad) {
  const size_t n = plaintext.size();
  if (out.size() != n + kTagLen) return false;
  CheckPolyRoom();
  if (n <= kJoinedMax) {
    alignas(64) uint8_t joined[64 + kJoinedMax];
    CipherJoined(key, nonce, plaintext.data(), n, joined);
    if (n != 0) std::memcpy(out.data(), joined + 64, n);
    Tag(joined, ad, out.data(), n, out.data() + n);
    Wipe(joined, 64);
  } else {
    uint8_t one_time_key[32];
    OneTimeKey(key, nonce, one_time_key);
    CipherFromBlock1(key, nonce, plaintext.data(), n, out.data());
    Tag(one_time_key, ad, out.data(), n, out.data() + n);
    Wipe(one_time_key, sizeof one_time_key);
  }
  return true;
}

// Authenticated before anything reaches out: decrypting in place would overwrite the
// ciphertext, and a forged message then leaves out as it was.
bool Open(const Key32& key, const NonceWords& nonce, std::span<const uint8_t> ciphertext,
          std::span<uint8_t> out, std::span<const uint8_t> ad) {
  if (ciphertext.size() < kTagLen) return false;
  const size_t n = ciphertext.size() - kTagLen;
  if (out.size() != n) return false;
  CheckPolyRoom();
  uint8_t tag[kTagLen];
  if (n <= kJoinedMax) {
    alignas(64) uint8_t joined[64 + kJoinedMax];
    CipherJoined(key, nonce, ciphertext.data(), n, joined);
    Tag(joined, ad, ciphertext.data(), n, tag);
    Wipe(joined, 64);
    if (!ConstantTimeEqual(tag, ciphertext.subspan(n))) return false;
    if (n != 0) std::memcpy(out.data(), joined + 64, n);
    return true;
  }
  uint8_t one_time_key[32];
  OneTimeKey(key, nonce, one_time_key);
  Tag(one_time_key, ad, ciphertext.data(), n, tag);
  Wipe(one_time_key, sizeof one_time_key);
  if (!ConstantTimeEqual(tag, ciphertext.subspan(n))) return false;
  CipherFromBlock1(key, nonce, ciphertext.data(), n, out.data());
  return true;
}

// Messages per batch group: a group's Poly1305 keys take one pass of lanes.
constexpr size_t kGroup = ChaChaLanes::kWidth;
// Block 0's key stream of each message of a group; the first 32 bytes key its Poly1305.
using Keys = uint8_t[kGroup][64];

// Runs fn(lanes, group, keys) on each group of up to kGroup messages in turn, with the keys'
// room on the stack and wiped after each group.
template <typename Fn>
void InGroups(const Key32& key, std::span<AeadMessage> msgs, Fn&& fn) {
  CheckPolyRoom();
  ChaChaLanes lanes(key);
  alignas(64) Keys keys;
  for (size_t first = 0; first < msgs.size(); first += kGroup) {
    fn(lanes, msgs.subspan(first, std::min(kGroup, msgs.size() - first)), keys);
    Wipe(keys, sizeof keys);
  }
}

size_t Blocks(size_t n) { return (n + 63) / 64; }

// The lanes that cipher bytes [from, n) of a message from in to out (from a multiple of 64).
void AddDataLanes(ChaChaLanes& lanes, const NonceWords& nonce, const uint8_t* in, uint8_t* out,
                  size_t from, size_t n) {
  for (size_t off = from; off < n; off += 64) {
    lanes.Add({in + off, out + off, static_cast<uint32_t>(1 + off / 64), nonce,
               static_cast<uint32_t>(std::min<size_t>(64, n - off))});
  }
}

// Ciphers n bytes from in to out from block 1 on: whole runs of sixteen blocks in one call of
// the library's routine (whose sixteen-block pass is a little faster than ours), the blocks
// after them in lanes that other messages fill too, unless they are nearly a run themselves.
// Lanes run at the caller's Flush.
void CipherData(const Key32& key, ChaChaLanes& lanes, const NonceWords& nonce, const uint8_t* in,
                uint8_t* out, size_t n) {
  constexpr size_t kRun = 64 * ChaChaLanes::kWidth;
  constexpr size_t kMostTailLanes = 12;
  size_t direct = n / kRun * kRun;
  if (n - direct > 64 * kMostTailLanes) direct = n;
  if (direct != 0) CipherFromBlock1(key, nonce, in, direct, out);
  AddDataLanes(lanes, nonce, in, out, direct, n);
}

// Whether the tag at the end of data (ciphertext, tag) is the one key gives the ciphertext.
bool TagMatches(const uint8_t key[32], std::span<const uint8_t> data) {
  const size_t n = data.size() - kTagLen;
  uint8_t tag[kTagLen];
  Tag(key, {}, data.data(), n, tag);
  return ConstantTimeEqual(tag, data.subspan(n));
}

// A group whose blocks fit one pass (small messages, keepalives, acknowledgements): keys and
// plaintexts in one pass into a buffer on the stack, copied into place for the messages whose
// tags match.
void OpenSmall(ChaChaLanes& lanes, std::span<AeadMessage> group) {
  alignas(64) uint8_t out[ChaChaLanes::kWidth][64];
  size_t at = 0;
  std::array<size_t, ChaChaLanes::kWidth> key_at{};
  for (size_t j = 0; j < group.size(); ++j) {
    AeadMessage& m = group[j];
    if (m.data.size() < kTagLen) continue;
    const NonceWords nonce = FromCounter(m.counter);
    key_at[j] = at;
    lanes.Add({nullptr, out[at++], 0, nonce, 64});
    const size_t n = m.data.size() - kTagLen;
    AddDataLanes(lanes, nonce, m.data.data(), out[at], 0, n);
    at += Blocks(n);
  }
  lanes.Flush();
  for (size_t j = 0; j < group.size(); ++j) {
    AeadMessage& m = group[j];
    m.ok = m.data.size() >= kTagLen && TagMatches(out[key_at[j]], m.data);
    if (!m.ok) continue;
    const size_t n = m.data.size() - kTagLen;
    if (n != 0) std::memcpy(m.data.data(), out[key_at[j] + 1], n);
  }
  Wipe(out, sizeof out);
}

}  // namespace

bool ChaChaPolySeal(const Key32& key, std::span<const uint8_t, 12> nonce,
                    std::span<const uint8_t> plaintext, std::span<uint8_t> out,
                    std::span<const uint8_t> ad) {
  return Seal(key, FromBytes(nonce), plaintext, out, ad);
}

bool ChaChaPolyOpen(const Key32& key, std::span<const uint8_t, 12> nonce,
                    std::span<const uint8_t> ciphertext, std::span<uint8_t> out,
                    std::span<const uint8_t> ad) {
  return Open(key, FromBytes(nonce), ciphertext, out, ad);
}

Aead::Aead(const Key32& key) : key_(key.Clone()) {}

Aead::~Aead() = default;  // key_ wipes itself

bool Aead::Seal(uint64_t counter, std::span<const uint8_t> plaintext, std::span<uint8_t> out,
                std::span<const uint8_t> ad) {
  return wg::Seal(key_, FromCounter(counter), plaintext, out, ad);
}

bool Aead::Open(uint64_t counter, std::span<const uint8_t> ciphertext, std::span<uint8_t> out,
                std::span<const uint8_t> ad) {
  return wg::Open(key_, FromCounter(counter), ciphertext, out, ad);
}

void Aead::SealBatch(std::span<AeadMessage> msgs) {
  if (!ChaChaLanesAvailable()) {
    SealEach(msgs);
    return;
  }
  InGroups(key_, msgs, [&](ChaChaLanes& lanes, std::span<AeadMessage> group, Keys& keys) {
    // Every block of the group's messages, block 0 (the Poly1305 key) with the rest...
    for (size_t j = 0; j < group.size(); ++j) {
      AeadMessage& m = group[j];
      m.ok = m.data.size() >= kTagLen;
      if (!m.ok) continue;
      const NonceWords nonce = FromCounter(m.counter);
      lanes.Add({nullptr, keys[j], 0, nonce, 64});
      CipherData(key_, lanes, nonce, m.data.data(), m.data.data(), m.data.size() - kTagLen);
    }
    lanes.Flush();
    // ...then the tags over the ciphertexts.
    for (size_t j = 0; j < group.size(); ++j) {
      AeadMessage& m = group[j];
      if (!m.ok) continue;
      const size_t n = m.data.size() - kTagLen;
      Tag(keys[j], {}, m.data.data(), n, m.data.data() + n);
    }
  });
}

void Aead::OpenBatch(std::span<AeadMessage> msgs) {
  if (!ChaChaLanesAvailable()) {
    OpenEach(msgs);
    return;
  }
  InGroups(key_, msgs, [&](ChaChaLanes& lanes, std::span<AeadMessage> group, Keys& keys) {
    size_t blocks = 0;
    for (AeadMessage& m : group) {
      if (m.data.size() >= kTagLen) blocks += 1 + Blocks(m.data.size() - kTagLen);
    }
    if (blocks <= ChaChaLanes::kWidth) {
      OpenSmall(lanes, group);
      return;
    }
    // The group's Poly1305 keys in one pass, the tags checked, and only then the data of the
    // messages that passed deciphered in place: a forgery is never deciphered.
    for (size_t j = 0; j < group.size(); ++j) {
      if (group[j].data.size() >= kTagLen) {
        lanes.Add({nullptr, keys[j], 0, FromCounter(group[j].counter), 64});
      }
    }
    lanes.Flush();
    for (size_t j = 0; j < group.size(); ++j) {
      AeadMessage& m = group[j];
      m.ok = m.data.size() >= kTagLen && TagMatches(keys[j], m.data);
      if (!m.ok) continue;
      CipherData(key_, lanes, FromCounter(m.counter), m.data.data(), m.data.data(),
                 m.data.size() - kTagLen);
    }
    lanes.Flush();
  });
}

}  // namespace qv::wg
