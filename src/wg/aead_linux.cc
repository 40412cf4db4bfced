// The transport data path's Aead on Linux: ChaCha20-Poly1305 built from OpenSSL's ChaCha20 and
// Poly1305 assembly (AVX-512, AVX2 or SSSE3, chosen by libcrypto's own CPU probe), linked from
// libcrypto's static archive. Only those objects and the probe come along: about 40 kB of code
// and no heap, against the 3 MB that loading libcrypto and fetching the cipher through EVP costs
// a process, and without EVP's few hundred nanoseconds of bookkeeping per packet, which at
// MTU size was a third of the cipher's time.
//
// These are the library's internal entry points (its EVP cipher calls them the same way), so
// their declarations are ours; the unit tests check the result byte for byte against libgcrypt
// and the RFC 8439 vectors on every build.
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

// One packet's cipher state: the nonce as ChaCha20's counter block, the one-time Poly1305 key
// and the Poly1305 context. Wiped when it goes.
class Packet {
 public:
  Packet(const Key32& key, uint64_t counter) : key_(key) {
    // The 96-bit nonce is 32 zero bits, then the counter in little-endian order.
    block_[0] = 0;
    block_[1] = 0;
    block_[2] = static_cast<uint32_t>(counter);
    block_[3] = static_cast<uint32_t>(counter >> 32);
    // Block 0's key stream keys Poly1305; the data starts at block 1.
    uint8_t one_time_key[32] = {};
    ChaCha20_ctr32(one_time_key, one_time_key, sizeof one_time_key, key_.data(), block_);
    block_[0] = 1;
    Poly1305_Init(poly_, one_time_key);
    Wipe(one_time_key, sizeof one_time_key);
  }
  ~Packet() { Wipe(poly_, sizeof poly_); }
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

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

}  // namespace

Aead::Aead(const Key32& key) : key_(key.Clone()) { CheckPolyRoom(); }

Aead::~Aead() = default;  // key_ wipes itself

bool Aead::Seal(uint64_t counter, std::span<const uint8_t> plaintext, std::span<uint8_t> out,
                std::span<const uint8_t> ad) {
  const size_t n = plaintext.size();
  if (out.size() != n + kTagLen) return false;
  Packet p(key_, counter);
  p.Crypt(out.data(), plaintext.data(), n);
  p.Tag(ad, out.data(), n, out.data() + n);
  return true;
}

bool Aead::Open(uint64_t counter, std::span<const uint8_t> ciphertext, std::span<uint8_t> out,
                std::span<const uint8_t> ad) {
  if (ciphertext.size() < kTagLen) return false;
  const size_t n = ciphertext.size() - kTagLen;
  if (out.size() != n) return false;
  Packet p(key_, counter);
  // Authenticated before decrypting: decrypting in place would overwrite the ciphertext, and
  // a forged packet then leaves out as it was.
  uint8_t tag[kTagLen];
  p.Tag(ad, ciphertext.data(), n, tag);
  if (!ConstantTimeEqual(tag, ciphertext.subspan(n))) return false;
  p.Crypt(out.data(), ciphertext.data(), n);
  return true;
}

}  // namespace qv::wg
