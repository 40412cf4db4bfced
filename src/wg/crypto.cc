/*
 * Wraps libgcrypt for hashing, key agreement and random bytes, computes HChaCha20 itself and, on
 * Windows, also runs ChaCha20-Poly1305. Calls into libgcrypt pass through EnsureInit first,
 * directly or by way of OpenMd or OpenChaChaPoly. The hash functions meet in Digest, and the KDF
 * functions are chains of Hmac calls. The one-shot AEAD functions reduce a counter or a long nonce
 * to a 12-byte nonce, then call ChaChaPolySeal or ChaChaPolyOpen. On Windows Aead instead shares a
 * few keyed contexts between threads, each guarded by its slot's busy flag.
 */
#include "wg/crypto.h"

#include <gcrypt.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qv::wg {
namespace {

// For failures to open or key a context. Functions such as Blake2s return void, so they have no
// way to hand the error to their caller.
[[noreturn]] void Fatal(const char* what, gcry_error_t err) {
  std::fprintf(stderr, "quorvane: libgcrypt %s: %s\n", what, gcry_strerror(err));
  std::abort();
}

// libgcrypt's own messages. Its notes (on Windows, advice about disk statistics from the entropy
// gatherer at every start) are not the user's business and would land on their console;
// errors still reach standard error.
void LibraryLog(void* /*opaque*/, int level, const char* format, va_list args) {
  // The comparison is numeric: information, warnings and continuation lines lie below
  // GCRY_LOG_ERROR, while fatal, bug and debug messages lie above it and are printed.
  if (level < GCRY_LOG_ERROR) return;
  std::fputs("quorvane: crypto: ", stderr);
  std::vfprintf(stderr, format, args);
}

Result<void> DoInit() {
  // libgcrypt wants this call before any other. It returns null when the library is older than the
  // version asked for; with a null argument it returns the version in use.
  if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
    return Fail(std::string("libgcrypt ") + gcry_check_version(nullptr) + " is older than " +
                GCRYPT_VERSION + ", which this program was built with");
  }
  // Another part of the program may have finished the initialisation already; the calls below
  // may be made only once.
  gcry_set_log_handler(LibraryLog, nullptr);
  // EnsureInit and InitCrypto each keep their own static result, so DoInit can run a second time.
  // That run finds the initialisation finished and only repeats the algorithm tests.
  if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
    // Keys are wiped by their owners; libgcrypt's locked secure pool is not used.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  }
  // The test calls return 0 for an algorithm that is available, so any other value means it is
  // missing or disabled.
  if (gcry_md_test_algo(GCRY_MD_BLAKE2S_256) != 0 || gcry_md_test_algo(GCRY_MD_BLAKE2S_128) != 0) {
    return Fail("libgcrypt offers no BLAKE2s (FIPS mode?)");
  }
  if (gcry_cipher_test_algo(GCRY_CIPHER_CHACHA20) != 0) {
    return Fail("libgcrypt offers no ChaCha20 (FIPS mode?)");
  }
  // A real multiplication serves as the test for the curve. The numbers are little-endian, so {1}
  // and {9} set the lowest byte; the result in out is not looked at.
  uint8_t out[32];
  uint8_t scalar[32] = {1};
  uint8_t point[32] = {9};
  if (gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out, scalar, point) != 0) {
    return Fail("libgcrypt offers no X25519 (FIPS mode?)");
  }
  return Ok();
}

// The static is initialised once even when several threads arrive together; the others wait for
// the first. The result is kept, so a failed start is not tried again and ends the process here.
void EnsureInit() {
  static const Result<void> kState = DoInit();
  if (!kState) {
    std::fprintf(stderr, "quorvane: crypto: %s\n", kState.error().c_str());
    std::abort();
  }
}

// Returns a context the caller must close. An empty key skips setkey, which is how Blake2s gets
// the plain hash; with GCRY_MD_FLAG_HMAC in flags the key becomes the HMAC key.
gcry_md_hd_t OpenMd(int algo, unsigned flags, std::span<const uint8_t> key) {
  EnsureInit();
  gcry_md_hd_t h = nullptr;
  if (gcry_error_t err = gcry_md_open(&h, algo, flags); err != 0) Fatal("md_open", err);
  if (!key.empty()) {
    if (gcry_error_t err = gcry_md_setkey(h, key.data(), key.size()); err != 0) {
      gcry_md_close(h);
      Fatal("md_setkey", err);
    }
  }
  return h;
}

// Hashes the parts as one run of bytes, so {"ab", "c"} and {"a", "bc"} give the same digest. out
// must not be longer than the algorithm's digest: 32 bytes for BLAKE2s-256, 16 for BLAKE2s-128.
// The callers' fixed-size spans keep to that.
void Digest(int algo, unsigned flags, std::span<const uint8_t> key, std::span<uint8_t> out,
            std::initializer_list<std::span<const uint8_t>> parts) {
  gcry_md_hd_t h = OpenMd(algo, flags, key);
  for (auto p : parts) gcry_md_write(h, p.data(), p.size());
  // The read finalises the hash and returns a pointer into the context, so the bytes must be
  // copied before the close.
  const unsigned char* d = gcry_md_read(h, algo);
  std::memcpy(out.data(), d, out.size());
  gcry_md_close(h);  // wipes its state
}

// The 96-bit nonce: 32 zero bits, then the counter in little-endian order.
void CounterNonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  // Counter 0x0102 gives the bytes 00 00 00 00 02 01 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// On Linux ChaCha20-Poly1305 is OpenSSL's assembly (aead_linux.cc).
#ifdef _WIN32
gcry_cipher_hd_t OpenChaChaPoly(const Key32& key) {
  // The returned context holds the key but no nonce. Its user sets a nonce for each message and
  // closes the context in the end.
  EnsureInit();
  gcry_cipher_hd_t h = nullptr;
  if (gcry_error_t err = gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0);
      err != 0) {
    Fatal("cipher_open", err);
  }
  if (gcry_error_t err = gcry_cipher_setkey(h, key.data(), key.size()); err != 0) {
    gcry_cipher_close(h);
    Fatal("cipher_setkey", err);
  }
  return h;
}

// Writes the ciphertext and then the tag, so 100 bytes of plaintext need exactly 116 bytes of out.
// Setting the nonce restarts the context for a new message, which lets Aead reuse one handle
// without keying it again.
bool SealWith(gcry_cipher_hd_t h, const uint8_t nonce[12], std::span<const uint8_t> plaintext,
              std::span<uint8_t> out, std::span<const uint8_t> ad) {
  const size_t n = plaintext.size();
  if (out.size() != n + kTagLen) return false;
  if (gcry_cipher_setiv(h, nonce, 12) != 0) return false;
  // Additional data has to go in after the nonce and before the first byte of the message.
  if (!ad.empty() && gcry_cipher_authenticate(h, ad.data(), ad.size()) != 0) return false;
  // Marks the next encrypt call as the last one; the whole message goes through in a single call.
  gcry_cipher_final(h);
  // A null input tells libgcrypt to work in place on out. Only the start addresses are compared,
  // so a partial overlap is not recognised here.
  gcry_error_t err = out.data() == plaintext.data()
                         ? gcry_cipher_encrypt(h, out.data(), n, nullptr, 0)
                         : gcry_cipher_encrypt(h, out.data(), n, plaintext.data(), n);
  if (err != 0) return false;
  return gcry_cipher_gettag(h, out.data() + n, kTagLen) == 0;
}

bool OpenWith(gcry_cipher_hd_t h, const uint8_t nonce[12], std::span<const uint8_t> ciphertext,
              std::span<uint8_t> out, std::span<const uint8_t> ad) {
  // Must come before the subtraction: with 10 bytes of input, n would wrap round to a huge size.
  // With 40 bytes, n is 24 and the tag is the last 16.
  if (ciphertext.size() < kTagLen) return false;
  const size_t n = ciphertext.size() - kTagLen;
  if (out.size() != n) return false;
  if (gcry_cipher_setiv(h, nonce, 12) != 0) return false;
  if (!ad.empty() && gcry_cipher_authenticate(h, ad.data(), ad.size()) != 0) return false;
  gcry_cipher_final(h);
  gcry_error_t err = out.data() == ciphertext.data()
                         ? gcry_cipher_decrypt(h, out.data(), n, nullptr, 0)
                         : gcry_cipher_decrypt(h, out.data(), n, ciphertext.data(), n);
  if (err != 0) return false;
  // Constant time inside libgcrypt. On failure out holds unauthenticated bytes; callers drop it.
  return gcry_cipher_checktag(h, ciphertext.data() + n, kTagLen) == 0;
}
#endif  // _WIN32

// Reads little-endian whatever the machine's byte order or the alignment of p: the bytes 65 78 70
// 61 give 0x61707865.
uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// n must be from 1 to 31, since a shift by 32 is undefined. QuarterRound passes 16, 12, 8 and 7.
uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// a, b, c and d are indexes into the 16-word state. Each step uses the word the step before has
// just changed, so the order is part of the algorithm. Additions wrap modulo 2^32.
void QuarterRound(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = Rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = Rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = Rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = Rotl(x[b] ^ x[c], 7);
}

// The XChaCha20 nonce split: HChaCha20 over its first 16 bytes gives the subkey; the last 8
// follow four zero bytes as the ChaCha20 nonce.
void XSplit(const Key32& key, std::span<const uint8_t, kXNonceLen> nonce, Key32& subkey,
            uint8_t chacha_nonce[12]) {
  HChaCha20(subkey.Span(), key.Span(), nonce.first<16>());
  std::memset(chacha_nonce, 0, 4);
  std::memcpy(chacha_nonce + 4, nonce.data() + 16, 8);
}

}  // namespace

void Wipe(void* p, size_t n) {
  std::memset(p, 0, n);
  // Tells the compiler the zeros are read, so the store above is not removed as dead.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Runs the checks on the first call and returns a copy of that result afterwards, failure
// included.
Result<void> InitCrypto() {
  static const Result<void> kState = DoInit();
  return kState;
}

void RandomBytes(std::span<uint8_t> out) {
  EnsureInit();
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
}

Key32 GeneratePrivateKey() {
  Key32 k;
  RandomBytes(k.Span());
  // 248 is 11111000 in binary, so the low three bits are cleared and the scalar becomes a multiple
  // of 8, the curve's cofactor.
  k.data()[0] &= 248;
  // The scalar is little-endian, so byte 31 is the top one: bit 255 is cleared and bit 254 set. A
  // top byte of 0x00 becomes 0x40, and 0xFF becomes 0x7F.
  k.data()[31] &= 127;
  k.data()[31] |= 64;
  return k;
}

Result<PublicKey> X25519Public(const Key32& priv) {
  EnsureInit();
  static constexpr uint8_t kBasePoint[32] = {9};
  PublicKey pub{};
  if (gpg_error_t err =
          gcry_ecc_mul_point(GCRY_ECC_CURVE25519, pub.data(), priv.data(), kBasePoint);
      err != 0) {
    return Fail(std::string("x25519: ") + gcry_strerror(err));
  }
  return pub;
}

Result<Key32> X25519(const Key32& priv, const PublicKey& pub) {
  EnsureInit();
  Key32 shared;
  if (gpg_error_t err =
          gcry_ecc_mul_point(GCRY_ECC_CURVE25519, shared.data(), priv.data(), pub.data());
      err != 0) {
    return Fail(std::string("x25519: ") + gcry_strerror(err));
  }
  // IsZero looks at every byte before it answers. On this path the destructor of shared wipes it.
  if (shared.IsZero()) return Fail("x25519: low-order public key");
  return shared;
}

void Blake2s(std::span<uint8_t, kKeyLen> out,
             std::initializer_list<std::span<const uint8_t>> parts) {
  Digest(GCRY_MD_BLAKE2S_256, 0, {}, out, parts);
}

// Uses BLAKE2s's own key input rather than HMAC. The 16-byte output is a separate variant, not the
// first half of the 32-byte hash, because BLAKE2 mixes the output length into its starting state.
void Mac(std::span<uint8_t, kMacLen> out, std::span<const uint8_t> key,
         std::initializer_list<std::span<const uint8_t>> parts) {
  Digest(GCRY_MD_BLAKE2S_128, 0, key, out, parts);
}

void Hmac(std::span<uint8_t, kKeyLen> out, std::span<const uint8_t> key,
          std::initializer_list<std::span<const uint8_t>> parts) {
  Digest(GCRY_MD_BLAKE2S_256, GCRY_MD_FLAG_HMAC, key, out, parts);
}

void Kdf1(Key32& t1, const Key32& key, std::span<const uint8_t> input) {
  // The work is done in locals and moved out at the end, so t1 may be the same object as key. t0
  // is wiped by its destructor.
  Key32 t0, a;
  const uint8_t one = 1;
  Hmac(t0.Span(), key.Span(), {input});
  Hmac(a.Span(), t0.Span(), {{&one, 1}});
  t1 = std::move(a);
}

void Kdf2(Key32& t1, Key32& t2, const Key32& key, std::span<const uint8_t> input) {
  Key32 t0, a, b;
  const uint8_t one = 1, two = 2;
  Hmac(t0.Span(), key.Span(), {input});
  Hmac(a.Span(), t0.Span(), {{&one, 1}});
  // The second output chains on the first: HMAC under t0 over the 32 bytes of a followed by the
  // byte 2, 33 bytes in all.
  Hmac(b.Span(), t0.Span(), {a.Span(), {&two, 1}});
  t1 = std::move(a);
  t2 = std::move(b);
}

void Kdf3(Key32& t1, Key32& t2, Key32& t3, const Key32& key, std::span<const uint8_t> input) {
  Key32 t0, a, b, c;
  const uint8_t one = 1, two = 2, three = 3;
  Hmac(t0.Span(), key.Span(), {input});
  Hmac(a.Span(), t0.Span(), {{&one, 1}});
  Hmac(b.Span(), t0.Span(), {a.Span(), {&two, 1}});
  Hmac(c.Span(), t0.Span(), {b.Span(), {&three, 1}});
  // Nothing is written to the outputs before this point, so t1, t2 or t3 may alias key, and input
  // may lie in one of them. They must be three different objects, or a later move would overwrite
  // an earlier result.
  t1 = std::move(a);
  t2 = std::move(b);
  t3 = std::move(c);
}

void HChaCha20(std::span<uint8_t, kKeyLen> out, std::span<const uint8_t, kKeyLen> key,
               std::span<const uint8_t, 16> nonce) {
  // The state is four constant words, then the key in words 4 to 11 and the nonce in words 12 to
  // 15.
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
  for (int i = 0; i < 8; ++i) x[4 + i] = Load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = Load32(nonce.data() + 4 * i);
  // Each pass is a column round and a diagonal round, so ten passes make the 20 rounds of
  // ChaCha20.
  for (int round = 0; round < 10; ++round) {
    QuarterRound(x, 0, 4, 8, 12);  // columns
    QuarterRound(x, 1, 5, 9, 13);
    QuarterRound(x, 2, 6, 10, 14);
    QuarterRound(x, 3, 7, 11, 15);
    QuarterRound(x, 0, 5, 10, 15);  // diagonals
    QuarterRound(x, 1, 6, 11, 12);
    QuarterRound(x, 2, 7, 8, 13);
    QuarterRound(x, 3, 4, 9, 14);
  }
  // No feed-forward: the first and last rows are the subkey.
  for (int i = 0; i < 4; ++i) Store32(out.data() + 4 * i, x[i]);
  // Words 12 to 15 fill output bytes 16 to 31; words 4 to 11 are left out of the result.
  for (int i = 0; i < 4; ++i) Store32(out.data() + 16 + 4 * i, x[12 + i]);
  Wipe(x, sizeof(x));
}

#ifdef _WIN32
bool ChaChaPolySeal(const Key32& key, std::span<const uint8_t, 12> nonce,
                    std::span<const uint8_t> plaintext, std::span<uint8_t> out,
                    std::span<const uint8_t> ad) {
  // Opens and keys a context for this one message. Aead avoids that cost when many messages share
  // a key.
  gcry_cipher_hd_t h = OpenChaChaPoly(key);
  bool ok = SealWith(h, nonce.data(), plaintext, out, ad);
  gcry_cipher_close(h);
  return ok;
}

bool ChaChaPolyOpen(const Key32& key, std::span<const uint8_t, 12> nonce,
                    std::span<const uint8_t> ciphertext, std::span<uint8_t> out,
                    std::span<const uint8_t> ad) {
  gcry_cipher_hd_t h = OpenChaChaPoly(key);
  bool ok = OpenWith(h, nonce.data(), ciphertext, out, ad);
  gcry_cipher_close(h);
  return ok;
}
#endif  // _WIN32

// A counter value must be used for only one message under a given key, since a repeated nonce
// breaks both secrecy and authentication.
bool AeadSeal(const Key32& key, uint64_t counter, std::span<const uint8_t> plaintext,
              std::span<uint8_t> out, std::span<const uint8_t> ad) {
  uint8_t nonce[12];
  CounterNonce(nonce, counter);
  return ChaChaPolySeal(key, nonce, plaintext, out, ad);
}

bool AeadOpen(const Key32& key, uint64_t counter, std::span<const uint8_t> ciphertext,
              std::span<uint8_t> out, std::span<const uint8_t> ad) {
  uint8_t nonce[12];
  CounterNonce(nonce, counter);
  return ChaChaPolyOpen(key, nonce, ciphertext, out, ad);
}

bool XAeadSeal(const Key32& key, std::span<const uint8_t, kXNonceLen> nonce,
               std::span<const uint8_t> plaintext, std::span<uint8_t> out,
               std::span<const uint8_t> ad) {
  // Secret's destructor wipes the subkey when the function returns.
  Key32 subkey;
  uint8_t chacha_nonce[12];
  XSplit(key, nonce, subkey, chacha_nonce);
  return ChaChaPolySeal(subkey, chacha_nonce, plaintext, out, ad);
}

bool XAeadOpen(const Key32& key, std::span<const uint8_t, kXNonceLen> nonce,
               std::span<const uint8_t> ciphertext, std::span<uint8_t> out,
               std::span<const uint8_t> ad) {
  Key32 subkey;
  uint8_t chacha_nonce[12];
  XSplit(key, nonce, subkey, chacha_nonce);
  return ChaChaPolyOpen(subkey, chacha_nonce, ciphertext, out, ad);
}

#ifdef _WIN32
// key_ is declared before slots_ and so is ready here. The copy is kept because other slots, and
// temporary contexts, are keyed from it later.
Aead::Aead(const Key32& key) : key_(key.Clone()) { slots_[0].handle = OpenChaChaPoly(key_); }

// No Seal or Open may still be running, as the busy flags are not looked at.
Aead::~Aead() {
  for (auto& s : slots_) {
    if (s.handle != nullptr) gcry_cipher_close(s.handle);  // wipes the key schedule
  }
}

template <typename Fn>
bool Aead::WithHandle(Fn&& fn) {
  for (auto& s : slots_) {
    // Look before taking, so a slot another thread holds costs no cache-line transfer.
    if (s.busy.load(std::memory_order_relaxed) ||
        s.busy.exchange(true, std::memory_order_acquire)) {
      continue;
    }
    if (s.handle == nullptr) s.handle = OpenChaChaPoly(key_);
    bool ok = fn(s.handle);
    s.busy.store(false, std::memory_order_release);
    return ok;
  }
  // With all four slots taken, a fifth caller at the same moment pays for keying a context of its
  // own and closes it afterwards.
  gcry_cipher_hd_t h = OpenChaChaPoly(key_);
  bool ok = fn(h);
  gcry_cipher_close(h);
  return ok;
}

bool Aead::Seal(uint64_t counter, std::span<const uint8_t> plaintext, std::span<uint8_t> out,
                std::span<const uint8_t> ad) {
  uint8_t nonce[12];
  CounterNonce(nonce, counter);
  return WithHandle([&](gcry_cipher_hd_t h) { return SealWith(h, nonce, plaintext, out, ad); });
}

bool Aead::Open(uint64_t counter, std::span<const uint8_t> ciphertext, std::span<uint8_t> out,
                std::span<const uint8_t> ad) {
  uint8_t nonce[12];
  CounterNonce(nonce, counter);
  return WithHandle([&](gcry_cipher_hd_t h) { return OpenWith(h, nonce, ciphertext, out, ad); });
}

void Aead::SealBatch(std::span<AeadMessage> msgs) { SealEach(msgs); }

void Aead::OpenBatch(std::span<AeadMessage> msgs) { OpenEach(msgs); }
#endif  // _WIN32

void Aead::SealEach(std::span<AeadMessage> msgs) {
  for (AeadMessage& m : msgs) {
    // With 116 bytes of data, the first 100 are the plaintext and all 116 the output. The size
    // check comes first because the subtraction would wrap for shorter data; such a message gets
    // ok = false and the loop goes on.
    m.ok =
        m.data.size() >= kTagLen && Seal(m.counter, m.data.first(m.data.size() - kTagLen), m.data);
  }
}

void Aead::OpenEach(std::span<AeadMessage> msgs) {
  for (AeadMessage& m : msgs) {
    // The reverse split: all 116 bytes go in and the first 100 receive the plaintext, starting at
    // the same address and so in place.
    m.ok =
        m.data.size() >= kTagLen && Open(m.counter, m.data, m.data.first(m.data.size() - kTagLen));
  }
}

}  // namespace qv::wg
