// The transport data path's Aead on Linux: ChaCha20-Poly1305 from OpenSSL's libcrypto through
// EVP. Per packet it beats libgcrypt by a quarter on large packets and seals MTU-sized ones a
// little faster; on packets of a few dozen bytes it is a little slower.
//
// libcrypto is loaded with dlopen when the first Aead is made, not linked: linked, the loader
// would map and relocate it in every client process (about 1.4 MB resident), and the first
// algorithm fetch initialises its provider tables (as much again), while a client without
// sessions never seals a packet. It is initialised without reading a configuration file (no
// OPENSSL_CONF from the environment can add providers or engines to this process) and without
// its exit handler (worker threads may still be sealing when the process exits). The cipher is
// fetched once per process; each context is keyed once; per packet only the nonce is set.
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "wg/crypto.h"

namespace qv::wg {
namespace {

// The libcrypto functions this file calls, resolved once from the shared library.
struct EvpApi {
  decltype(&OPENSSL_init_crypto) init_crypto;
  decltype(&EVP_CIPHER_fetch) cipher_fetch;
  decltype(&EVP_CIPHER_CTX_new) ctx_new;
  decltype(&EVP_CIPHER_CTX_free) ctx_free;
  decltype(&EVP_CipherInit_ex2) init;
  decltype(&EVP_CipherUpdate) update;
  decltype(&EVP_CipherFinal_ex) final;
  decltype(&EVP_CIPHER_CTX_ctrl) ctrl;
  EVP_CIPHER* cipher;  // ChaCha20-Poly1305, fetched once; never freed
};

// The library's soname: the runtime package provides it without the development files.
constexpr const char* kCryptoLibrary = "libcrypto.so.3";

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "quorvane: crypto: %s\n", what);
  std::abort();
}

const EvpApi& Evp() {
  static const EvpApi kApi = [] {
    void* lib = ::dlopen(kCryptoLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      std::fprintf(stderr, "quorvane: crypto: the data path needs %s: %s\n", kCryptoLibrary,
                   why != nullptr ? why : "not found");
      std::abort();
    }
    EvpApi api{};
    auto resolve = [&](auto& fn, const char* name) {
      void* sym = ::dlsym(lib, name);
      if (sym == nullptr) {
        std::fprintf(stderr, "quorvane: crypto: %s lacks %s\n", kCryptoLibrary, name);
        std::abort();
      }
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
    };
    resolve(api.init_crypto, "OPENSSL_init_crypto");
    resolve(api.cipher_fetch, "EVP_CIPHER_fetch");
    resolve(api.ctx_new, "EVP_CIPHER_CTX_new");
    resolve(api.ctx_free, "EVP_CIPHER_CTX_free");
    resolve(api.init, "EVP_CipherInit_ex2");
    resolve(api.update, "EVP_CipherUpdate");
    resolve(api.final, "EVP_CipherFinal_ex");
    resolve(api.ctrl, "EVP_CIPHER_CTX_ctrl");
    constexpr uint64_t kOptions = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT |
                                  OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                                  OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS;
    if (api.init_crypto(kOptions, nullptr) != 1) Fatal("libcrypto failed to initialise");
    api.cipher = api.cipher_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (api.cipher == nullptr) Fatal("libcrypto offers no ChaCha20-Poly1305 (FIPS mode?)");
    return api;
  }();
  return kApi;
}

// A context keyed with key, ready for a nonce per packet.
EVP_CIPHER_CTX* NewContext(const Key32& key) {
  const EvpApi& evp = Evp();
  EVP_CIPHER_CTX* ctx = evp.ctx_new();
  if (ctx == nullptr) Fatal("out of memory for a cipher context");
  if (evp.init(ctx, evp.cipher, key.data(), nullptr, 1, nullptr) != 1) {
    evp.ctx_free(ctx);
    Fatal("a cipher context refused its key");
  }
  return ctx;
}

// The 96-bit nonce: 32 zero bits, then the counter in little-endian order.
void CounterNonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// Sets the nonce and direction (the key stays) and feeds the additional data.
bool Begin(EVP_CIPHER_CTX* ctx, const uint8_t nonce[12], int encrypt, std::span<const uint8_t> ad) {
  const EvpApi& evp = Evp();
  if (evp.init(ctx, nullptr, nullptr, nonce, encrypt, nullptr) != 1) return false;
  if (ad.empty()) return true;
  int len = 0;
  return ad.size() <= INT_MAX &&
         evp.update(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
}

// The body; an empty one is skipped, as out may then be no buffer at all.
bool Body(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t n) {
  if (n == 0) return true;
  int len = 0;
  return n <= INT_MAX && Evp().update(ctx, out, &len, in, static_cast<int>(n)) == 1 &&
         static_cast<size_t>(len) == n;
}

bool SealWith(EVP_CIPHER_CTX* ctx, const uint8_t nonce[12], std::span<const uint8_t> plaintext,
              std::span<uint8_t> out, std::span<const uint8_t> ad) {
  const size_t n = plaintext.size();
  if (out.size() != n + kTagLen) return false;
  const EvpApi& evp = Evp();
  int len = 0;
  return Begin(ctx, nonce, 1, ad) && Body(ctx, out.data(), plaintext.data(), n) &&
         evp.final(ctx, out.data() + n, &len) == 1 && len == 0 &&
         evp.ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, out.data() + n) == 1;
}

bool OpenWith(EVP_CIPHER_CTX* ctx, const uint8_t nonce[12], std::span<const uint8_t> ciphertext,
              std::span<uint8_t> out, std::span<const uint8_t> ad) {
  if (ciphertext.size() < kTagLen) return false;
  const size_t n = ciphertext.size() - kTagLen;
  if (out.size() != n) return false;
  const EvpApi& evp = Evp();
  // Copied first: decrypting in place may overwrite the ciphertext before the tag is read.
  uint8_t tag[kTagLen];
  std::memcpy(tag, ciphertext.data() + n, kTagLen);
  uint8_t none[kTagLen];  // the final step writes nothing for a stream cipher
  int len = 0;
  // The tag is compared in constant time inside libcrypto. On failure out holds
  // unauthenticated bytes; callers drop it.
  return Begin(ctx, nonce, 0, ad) && evp.ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) == 1 &&
         Body(ctx, out.data(), ciphertext.data(), n) && evp.final(ctx, none, &len) == 1;
}

}  // namespace

Aead::Aead(const Key32& key) : key_(key.Clone()) { slots_[0].handle = NewContext(key_); }

Aead::~Aead() {
  for (auto& s : slots_) {
    if (s.handle != nullptr) Evp().ctx_free(s.handle);  // wipes the key schedule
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
    if (s.handle == nullptr) s.handle = NewContext(key_);
    bool ok = fn(s.handle);
    s.busy.store(false, std::memory_order_release);
    return ok;
  }
  EVP_CIPHER_CTX* ctx = NewContext(key_);
  bool ok = fn(ctx);
  Evp().ctx_free(ctx);
  return ok;
}

bool Aead::Seal(uint64_t counter, std::span<const uint8_t> plaintext, std::span<uint8_t> out,
                std::span<const uint8_t> ad) {
  uint8_t nonce[12];
  CounterNonce(nonce, counter);
  return WithHandle([&](EVP_CIPHER_CTX* ctx) { return SealWith(ctx, nonce, plaintext, out, ad); });
}

bool Aead::Open(uint64_t counter, std::span<const uint8_t> ciphertext, std::span<uint8_t> out,
                std::span<const uint8_t> ad) {
  uint8_t nonce[12];
  CounterNonce(nonce, counter);
  return WithHandle([&](EVP_CIPHER_CTX* ctx) { return OpenWith(ctx, nonce, ciphertext, out, ad); });
}

}  // namespace qv::wg
