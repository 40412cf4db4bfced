// The engine's cryptographic primitives, all through libgcrypt except HChaCha20 and, on Linux,
// ChaCha20-Poly1305: X25519, ChaCha20-Poly1305 with WireGuard's counter nonce,
// XChaCha20-Poly1305, BLAKE2s (plain, keyed, HMAC) and the handshake's KDF. libgcrypt is
// initialised on first use, once, from any thread. On Linux, ChaCha20-Poly1305 (the data
// path's Aead, the handshake's and the cookies') is OpenSSL's ChaCha20 and Poly1305 assembly,
// linked from libcrypto's static archive, with a sixteen-lane AVX-512 ChaCha20 of our own for
// the data path's batches (aead_linux.cc).
//
// Secrets live in Secret<N> (Key32): it wipes itself, cannot be copied by accident (Clone() is
// the explicit copy) and is compared only in constant time. Public keys are plain arrays.
//
// Failure model: inputs that come from the network (a bad tag, a low-order point) give false or
// an error value. A failure of libgcrypt itself on valid input (out of memory) is not something
// a caller could handle, and ends the process with a message, as an allocation failure would.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/compare.h"  // ConstantTimeEqual, for the MAC and key checks
#include "base/error.h"

struct gcry_cipher_handle;  // libgcrypt's cipher handle, kept out of this header

namespace qv::wg {

inline constexpr size_t kKeyLen = 32;     // X25519 keys, symmetric keys, hashes
inline constexpr size_t kTagLen = 16;     // Poly1305 tag
inline constexpr size_t kMacLen = 16;     // keyed BLAKE2s-128
inline constexpr size_t kXNonceLen = 24;  // XChaCha20 nonce

// Overwrites n bytes at p with zeros in a way the optimiser cannot drop.
void Wipe(void* p, size_t n);

// Fixed-size secret bytes. Zero when default-constructed; wiped on destruction and when moved
// from. Copying is explicit (Clone) so a key never lingers in a forgotten temporary.
template <size_t kN>
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::span<const uint8_t, kN> bytes) {
    for (size_t i = 0; i < kN; ++i) bytes_[i] = bytes[i];
  }
  ~Secret() { Wipe(bytes_.data(), kN); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.Clear(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.Clear();
    }
    return *this;
  }

  Secret Clone() const { return Secret(Span()); }
  void Clear() { Wipe(bytes_.data(), kN); }
  // Constant time.
  bool IsZero() const {
    uint8_t acc = 0;
    for (uint8_t b : bytes_) acc |= b;
    return acc == 0;
  }

  static constexpr size_t size() { return kN; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<uint8_t, kN> Span() { return bytes_; }
  std::span<const uint8_t, kN> Span() const { return bytes_; }

 private:
  std::array<uint8_t, kN> bytes_{};
};

using Key32 = Secret<kKeyLen>;
using PublicKey = std::array<uint8_t, kKeyLen>;

// Checks the libgcrypt version and that every algorithm the engine needs is available (a
// library in FIPS mode refuses ChaCha20 and BLAKE2s). Every function below initialises
// implicitly; calling this first lets a program report a broken library as an error instead of
// stopping at the first handshake.
Result<void> InitCrypto();

// Cryptographically strong random bytes.
void RandomBytes(std::span<uint8_t> out);

// A fresh random private key, clamped the way X25519 uses it.
Key32 GeneratePrivateKey();

// The public key of priv: X25519(priv, 9).
Result<PublicKey> X25519Public(const Key32& priv);

// The shared secret X25519(priv, pub). Fails for an all-zero result, which a low-order public
// key produces; such a key must never complete a handshake.
Result<Key32> X25519(const Key32& priv, const PublicKey& pub);

// BLAKE2s-256 of the concatenation of parts.
void Blake2s(std::span<uint8_t, kKeyLen> out,
             std::initializer_list<std::span<const uint8_t>> parts);

// Keyed BLAKE2s with a 16-byte output; the key has 1 to 32 bytes.
void Mac(std::span<uint8_t, kMacLen> out, std::span<const uint8_t> key,
         std::initializer_list<std::span<const uint8_t>> parts);

// HMAC with BLAKE2s-256.
void Hmac(std::span<uint8_t, kKeyLen> out, std::span<const uint8_t> key,
          std::initializer_list<std::span<const uint8_t>> parts);

// The handshake's KDF_n(key, input): t0 = HMAC(key, input), t1 = HMAC(t0, 0x1),
// t(i) = HMAC(t0, t(i-1) || i). Outputs may alias key.
void Kdf1(Key32& t1, const Key32& key, std::span<const uint8_t> input);
void Kdf2(Key32& t1, Key32& t2, const Key32& key, std::span<const uint8_t> input);
void Kdf3(Key32& t1, Key32& t2, Key32& t3, const Key32& key, std::span<const uint8_t> input);

// HChaCha20 (the XChaCha20 draft, section 2.2): a subkey from a key and a 16-byte nonce.
void HChaCha20(std::span<uint8_t, kKeyLen> out, std::span<const uint8_t, kKeyLen> key,
               std::span<const uint8_t, 16> nonce);

// One-shot ChaCha20-Poly1305 (RFC 8439) with a whole 96-bit nonce.
bool ChaChaPolySeal(const Key32& key, std::span<const uint8_t, 12> nonce,
                    std::span<const uint8_t> plaintext, std::span<uint8_t> out,
                    std::span<const uint8_t> ad);
bool ChaChaPolyOpen(const Key32& key, std::span<const uint8_t, 12> nonce,
                    std::span<const uint8_t> ciphertext, std::span<uint8_t> out,
                    std::span<const uint8_t> ad);

// One-shot ChaCha20-Poly1305 with the nonce 0^32 || LE64(counter), for the handshake.
// Seal: out.size() must be plaintext.size() + kTagLen. Open: out.size() must be
// ciphertext.size() - kTagLen; false for a short input or a bad tag. out may start at the
// input (in place) but must not otherwise overlap it.
bool AeadSeal(const Key32& key, uint64_t counter, std::span<const uint8_t> plaintext,
              std::span<uint8_t> out, std::span<const uint8_t> ad);
bool AeadOpen(const Key32& key, uint64_t counter, std::span<const uint8_t> ciphertext,
              std::span<uint8_t> out, std::span<const uint8_t> ad);

// XChaCha20-Poly1305 with a 24-byte nonce, for cookie replies. Same buffer rules as above.
bool XAeadSeal(const Key32& key, std::span<const uint8_t, kXNonceLen> nonce,
               std::span<const uint8_t> plaintext, std::span<uint8_t> out,
               std::span<const uint8_t> ad);
bool XAeadOpen(const Key32& key, std::span<const uint8_t, kXNonceLen> nonce,
               std::span<const uint8_t> ciphertext, std::span<uint8_t> out,
               std::span<const uint8_t> ad);

// ChaCha20-Poly1305 under one key for many packets: the transport data path. Seal and Open
// allocate nothing and set no key per packet. Thread-safe: any number of workers may seal and
// open with one Aead at once. Buffer rules as for AeadSeal/AeadOpen; a failed Open leaves out
// untouched on Linux (the tag is checked before anything is decrypted).
//
// On Linux the per-packet state lives on the caller's stack, so the Aead is only its key. On
// Windows it keeps a few libgcrypt contexts keyed once and reuses them; the first is keyed when
// the Aead is made (at key derivation), the others by the first caller that takes them, and
// when all are busy the caller uses a temporary one rather than waiting.
// One message of a batch for Aead::SealBatch and OpenBatch.
struct AeadMessage {
  uint64_t counter = 0;
  // Seal: the plaintext, then kTagLen bytes of room for the tag. Open: the ciphertext and its
  // tag; the plaintext is left in front of the tag. Either way in place.
  std::span<uint8_t> data;
  bool ok = false;  // set by the call
};

class Aead {
 public:
  explicit Aead(const Key32& key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  bool Seal(uint64_t counter, std::span<const uint8_t> plaintext, std::span<uint8_t> out,
            std::span<const uint8_t> ad = {});
  bool Open(uint64_t counter, std::span<const uint8_t> ciphertext, std::span<uint8_t> out,
            std::span<const uint8_t> ad = {});

  // Seal or Open for each message, without additional data: the same bytes as one call per
  // message, in less time where several go together (on Linux the messages share ChaCha20's
  // vector passes).
  void SealBatch(std::span<AeadMessage> msgs);
  void OpenBatch(std::span<AeadMessage> msgs);

 private:
  // The batch calls as one call per message.
  void SealEach(std::span<AeadMessage> msgs);
  void OpenEach(std::span<AeadMessage> msgs);

  Key32 key_;
#ifdef _WIN32
  static constexpr size_t kSlots = 4;
  // One cache line each, so two threads on two slots do not contend.
  struct alignas(64) Slot {
    std::atomic<bool> busy{false};
    gcry_cipher_handle* handle = nullptr;  // opened and keyed on first use by its holder
  };
  template <typename Fn>
  bool WithHandle(Fn&& fn);

  std::array<Slot, kSlots> slots_;
#endif
};

}  // namespace qv::wg
