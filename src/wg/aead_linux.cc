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
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// One message's cipher state: the counter block, the one-time Poly1305 key and the Poly1305
// context, all on the caller's stack. Wiped when it goes.
class Message {
 public:
  Message(const Key32& key, const NonceWords& nonce)
      : key_(key), block_{0, nonce[0], nonce[1], nonce[2]} {
    // Block 0's key stream keys Poly1305; the data starts at block 1.
    uint8_t one_time_key[32] = {};
    ChaCha20_ctr32(one_time_key, one_time_key, sizeof one_time_key, key_.data(), block_);
    block_[0] = 1;
    Poly1305_Init(poly_, one_time_key);
    Wipe(one_time_key, sizeof one_time_key);
  }
  ~Message() { Wipe(poly_, sizeof poly_); }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  void Crypt(uint8_t* out, const uint8_t* in, size_t n) {
    if (n != 0) ChaCha20_ctr32(out, in, n, key_.data(), block_);
  }

  // The tag over ad and the ciphertext, each padded to 16 bytes, then both lengths.
  void Tag(std::span<const uint8_t> ad, const uint8_t* ciphertext, size_t n, uint8_t tag[16]) {
    static constexpr uint8_t kZeros[16] = {};
    Poly1305_Update(poly_, ad.data(), ad.size());
    Poly1305_Update(poly_, kZeros, (16 - ad.size() % 16) % 16);
    Poly1305_Update(poly_, ciphertext, n);
    Poly1305_Update(poly_, kZeros, (16 - n % 16) % 16);
    uint8_t lengths[16];
    for (int i = 0; i < 8; ++i) {
      lengths[i] = static_cast<uint8_t>(uint64_t{ad.size()} >> (8 * i));
      lengths[8 + i] = static_cast<uint8_t>(uint64_t{n} >> (8 * i));
    }
    Poly1305_Update(poly_, lengths, sizeof lengths);
    Poly1305_Final(poly_, tag);
  }

 private:
  const Key32& key_;
  uint32_t block_[4];
  alignas(64) unsigned char poly_[kPolyRoom];
};

bool Seal(const Key32& key, const NonceWords& nonce, std::span<const uint8_t> plaintext,
          std::span<uint8_t> out, std::span<const uint8_t> ad) {
  const size_t n = plaintext.size();
  if (out.size() != n + kTagLen) return false;
  CheckPolyRoom();
  Message m(key, nonce);
  m.Crypt(out.data(), plaintext.data(), n);
  m.Tag(ad, out.data(), n, out.data() + n);
  return true;
}

bool Open(const Key32& key, const NonceWords& nonce, std::span<const uint8_t> ciphertext,
          std::span<uint8_t> out, std::span<const uint8_t> ad) {
  if (ciphertext.size() < kTagLen) return false;
  const size_t n = ciphertext.size() - kTagLen;
  if (out.size() != n) return false;
  CheckPolyRoom();
  Message m(key, nonce);
  // Authenticated before decrypting: decrypting in place would overwrite the ciphertext, and
  // a forged message then leaves out as it was.
  uint8_t tag[kTagLen];
  m.Tag(ad, ciphertext.data(), n, tag);
  if (!ConstantTimeEqual(tag, ciphertext.subspan(n))) return false;
  m.Crypt(out.data(), ciphertext.data(), n);
  return true;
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

}  // namespace qv::wg
