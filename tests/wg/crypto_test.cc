#include "wg/crypto.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::wg {
namespace {

std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

Key32 KeyFromHex(std::string_view hex) {
  auto b = Hex(hex);
  return Key32(std::span<const uint8_t, 32>(b.data(), 32));
}

PublicKey PubFromHex(std::string_view hex) {
  PublicKey p{};
  auto b = Hex(hex);
  std::copy(b.begin(), b.end(), p.begin());
  return p;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

template <typename C>
std::vector<uint8_t> Vec(const C& c) {
  return {std::begin(c), std::end(c)};
}

TEST(X25519, Rfc7748Section61) {
  auto a = KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto b = KeyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto a_pub = X25519Public(a);
  auto b_pub = X25519Public(b);
  ASSERT_TRUE(a_pub && b_pub);
  EXPECT_EQ(Vec(*a_pub), Hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(Vec(*b_pub), Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  auto k1 = X25519(a, *b_pub);
  auto k2 = X25519(b, *a_pub);
  ASSERT_TRUE(k1 && k2);
  const auto want = Hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(Vec(k1->Span()), want);
  EXPECT_EQ(Vec(k2->Span()), want);
}

TEST(X25519, Rfc7748Section52UnclampedScalarsAndHighBit) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    auto k = X25519(KeyFromHex(c.scalar), PubFromHex(c.u));
    ASSERT_TRUE(k) << c.scalar;
    EXPECT_EQ(Vec(k->Span()), Hex(c.out)) << c.scalar;
  }
}

TEST(X25519, LowOrderPointsGiveNoSharedSecret) {
  Key32 priv = GeneratePrivateKey();
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1, order 4
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p-1, order 2
  };
  for (const char* u : low_order) EXPECT_FALSE(X25519(priv, PubFromHex(u))) << u;
}

TEST(X25519, GeneratedKeysAgreeAndAreClamped) {
  Key32 a = GeneratePrivateKey(), b = GeneratePrivateKey();
  EXPECT_EQ(a.data()[0] & 7, 0);
  EXPECT_EQ(a.data()[31] & 0xc0, 0x40);
  EXPECT_FALSE(ConstantTimeEqual(a.Span(), b.Span()));
  auto ka = X25519(a, *X25519Public(b));
  auto kb = X25519(b, *X25519Public(a));
  ASSERT_TRUE(ka && kb);
  EXPECT_TRUE(ConstantTimeEqual(ka->Span(), kb->Span()));
}

// RFC 8439 section 2.8.2.
struct Rfc8439 {
  Key32 key = KeyFromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::vector<uint8_t> nonce = Hex("070000004041424344454647");
  std::vector<uint8_t> ad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::vector<uint8_t> plaintext = Bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  std::vector<uint8_t> sealed = Hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da9"
      "2728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594558580"
      "8b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  std::span<const uint8_t, 12> Nonce() const {
    return std::span<const uint8_t, 12>(nonce.data(), 12);
  }
};

TEST(ChaChaPoly, Rfc8439Section282SealAndOpen) {
  Rfc8439 v;
  std::vector<uint8_t> out(v.plaintext.size() + kTagLen);
  ASSERT_TRUE(ChaChaPolySeal(v.key, v.Nonce(), v.plaintext, out, v.ad));
  EXPECT_EQ(out, v.sealed);
  std::vector<uint8_t> back(v.plaintext.size());
  ASSERT_TRUE(ChaChaPolyOpen(v.key, v.Nonce(), v.sealed, back, v.ad));
  EXPECT_EQ(back, v.plaintext);
}

TEST(ChaChaPoly, TamperingAndBadSizesAreRejected) {
  Rfc8439 v;
  std::vector<uint8_t> back(v.plaintext.size());
  for (size_t pos : {size_t{0}, v.plaintext.size() - 1, v.sealed.size() - 1}) {
    auto bad = v.sealed;
    bad[pos] ^= 0x01;
    EXPECT_FALSE(ChaChaPolyOpen(v.key, v.Nonce(), bad, back, v.ad)) << pos;
  }
  auto bad_ad = v.ad;
  bad_ad[0] ^= 0x80;
  EXPECT_FALSE(ChaChaPolyOpen(v.key, v.Nonce(), v.sealed, back, bad_ad));
  EXPECT_FALSE(ChaChaPolyOpen(v.key, v.Nonce(), v.sealed, back, {}));
  // Shorter than a tag, and output spans of the wrong size.
  EXPECT_FALSE(ChaChaPolyOpen(v.key, v.Nonce(), std::span(v.sealed).first(15), {}, v.ad));
  std::vector<uint8_t> small(v.plaintext.size() - 1);
  EXPECT_FALSE(ChaChaPolyOpen(v.key, v.Nonce(), v.sealed, small, v.ad));
  std::vector<uint8_t> out(v.plaintext.size() + kTagLen - 1);
  EXPECT_FALSE(ChaChaPolySeal(v.key, v.Nonce(), v.plaintext, out, v.ad));
}

// The transport nonce is 32 zero bits and the little-endian counter; the reused-handle path,
// the one-shot path and in-place operation must all agree with it.
TEST(ChaChaPoly, CounterNonceAgreesAcrossPaths) {
  Rfc8439 v;
  const uint64_t counter = 0x0807060504030201;
  const auto nonce = Hex("000000000102030405060708");
  std::vector<uint8_t> want(v.plaintext.size() + kTagLen);
  ASSERT_TRUE(ChaChaPolySeal(v.key, std::span<const uint8_t, 12>(nonce.data(), 12), v.plaintext,
                             want, v.ad));

  std::vector<uint8_t> one_shot(want.size());
  ASSERT_TRUE(AeadSeal(v.key, counter, v.plaintext, one_shot, v.ad));
  EXPECT_EQ(one_shot, want);

  Aead aead(v.key);
  for (int round = 0; round < 3; ++round) {  // the kept handle is reset by every call
    std::vector<uint8_t> buf = v.plaintext;
    buf.resize(v.plaintext.size() + kTagLen);
    ASSERT_TRUE(aead.Seal(counter, std::span(buf).first(v.plaintext.size()), buf, v.ad));
    EXPECT_EQ(buf, want);
    ASSERT_TRUE(aead.Open(counter, buf, std::span(buf).first(v.plaintext.size()), v.ad));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + v.plaintext.size()), v.plaintext);
    EXPECT_FALSE(aead.Open(counter + 1, want, std::span(buf).first(v.plaintext.size()), v.ad));
  }
  std::vector<uint8_t> back(v.plaintext.size());
  ASSERT_TRUE(AeadOpen(v.key, counter, want, back, v.ad));
  EXPECT_EQ(back, v.plaintext);
}

// The transport path (its own library on Linux) rejects what the one-shot path rejects: any
// flipped bit of body, tag or additional data, a short input and output spans of the wrong
// size; and a failed open leaves the kept context fit for the next packet.
TEST(ChaChaPoly, TransportAeadRejectsTamperingAndBadSizes) {
  Rfc8439 v;
  const uint64_t counter = 41;
  Aead aead(v.key);
  std::vector<uint8_t> sealed(v.plaintext.size() + kTagLen);
  ASSERT_TRUE(aead.Seal(counter, v.plaintext, sealed, v.ad));
  std::vector<uint8_t> back(v.plaintext.size());
  for (size_t pos : {size_t{0}, v.plaintext.size() - 1, v.plaintext.size(), sealed.size() - 1}) {
    auto bad = sealed;
    bad[pos] ^= 0x01;
    EXPECT_FALSE(aead.Open(counter, bad, back, v.ad)) << pos;
  }
  auto bad_ad = v.ad;
  bad_ad[11] ^= 0x80;
  EXPECT_FALSE(aead.Open(counter, sealed, back, bad_ad));
  EXPECT_FALSE(aead.Open(counter, sealed, back, {}));
  EXPECT_FALSE(aead.Open(counter, std::span(sealed).first(kTagLen - 1), {}, v.ad));
  std::vector<uint8_t> small(v.plaintext.size() - 1);
  EXPECT_FALSE(aead.Open(counter, sealed, small, v.ad));
  std::vector<uint8_t> short_out(sealed.size() - 1);
  EXPECT_FALSE(aead.Seal(counter, v.plaintext, short_out, v.ad));

  ASSERT_TRUE(aead.Open(counter, sealed, back, v.ad));
  EXPECT_EQ(back, v.plaintext);
}

// Against libgcrypt's ChaCha20-Poly1305, independent of the Linux data path's assembly: every
// length through the first few hundred bytes (each vector width's tail), then on past several
// of its widest blocks and past the one-call limit, with and without additional data, sealed and
// opened in place.
TEST(ChaChaPoly, AgreesWithLibgcryptAtEveryLength) {
  ASSERT_TRUE(InitCrypto());
  std::mt19937_64 rng(11);
  const Key32 key = GeneratePrivateKey();
  Aead aead(key);
  gcry_cipher_hd_t h = nullptr;
  ASSERT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0), 0u);
  ASSERT_EQ(gcry_cipher_setkey(h, key.data(), key.size()), 0u);
  for (size_t len = 0; len <= 4300; len += (len < 300 ? 1 : 29)) {
    for (size_t ad_len : {size_t{0}, size_t{13}}) {
      std::vector<uint8_t> plain(len), ad(ad_len);
      for (uint8_t& b : plain) b = static_cast<uint8_t>(rng());
      for (uint8_t& b : ad) b = static_cast<uint8_t>(rng());
      const uint64_t counter = rng();
      uint8_t nonce[12] = {};
      for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
      std::vector<uint8_t> want(len + kTagLen);
      ASSERT_EQ(gcry_cipher_setiv(h, nonce, sizeof nonce), 0u);
      if (ad_len != 0) {
        ASSERT_EQ(gcry_cipher_authenticate(h, ad.data(), ad.size()), 0u);
      }
      gcry_cipher_final(h);
      ASSERT_EQ(gcry_cipher_encrypt(h, want.data(), len, plain.data(), len), 0u);
      ASSERT_EQ(gcry_cipher_gettag(h, want.data() + len, kTagLen), 0u);

      std::vector<uint8_t> buf = plain;
      buf.resize(len + kTagLen);
      ASSERT_TRUE(aead.Seal(counter, std::span(buf).first(len), buf, ad));
      ASSERT_EQ(buf, want) << "length " << len << ", additional data " << ad_len;
      ASSERT_TRUE(aead.Open(counter, buf, std::span(buf).first(len), ad));
      ASSERT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), plain) << len;
    }
  }
  gcry_cipher_close(h);
}

TEST(ChaChaPoly, EmptyPlaintextIsJustATag) {
  Aead aead(GeneratePrivateKey());
  uint8_t tag[kTagLen];
  ASSERT_TRUE(aead.Seal(7, {}, tag));
  EXPECT_TRUE(aead.Open(7, tag, {}));
  tag[3] ^= 1;
  EXPECT_FALSE(aead.Open(7, tag, {}));
}

// The batch calls against one call per message: batches of every shape (one message, groups
// whose blocks fit one vector pass, full groups, several groups, message sizes from empty past
// the one-call limit), counters far apart, and in every open batch a few forgeries (a bit of
// the ciphertext or tag flipped, a message shorter than a tag), which must fail (and on Linux keep
// their bytes) while the rest of the batch opens.
TEST(ChaChaPoly, BatchesAgreeWithOneCallPerMessage) {
  std::mt19937_64 rng(23);
  Aead aead(GeneratePrivateKey());
  const std::vector<std::vector<size_t>> shapes = {
      {1280},
      {0},
      {40, 52, 0},
      {64, 63, 65, 1, 200},
      std::vector<size_t>(16, 1280),
      std::vector<size_t>(17, 1296),
      {4300, 1280, 15, 4033, 8000, 128, 1279, 1281},
  };
  for (const auto& shape : shapes) {
    for (int trial = 0; trial < 3; ++trial) {
      std::vector<std::vector<uint8_t>> plain, batch, want;
      std::vector<AeadMessage> msgs;
      for (size_t len : shape) {
        size_t n = trial == 2 ? rng() % 1400 : len;
        plain.emplace_back(n);
        for (uint8_t& b : plain.back()) b = static_cast<uint8_t>(rng());
        batch.push_back(plain.back());
        batch.back().resize(n + kTagLen);
        want.emplace_back(n + kTagLen);
        const uint64_t counter = rng() >> (trial * 20);
        ASSERT_TRUE(aead.Seal(counter, plain.back(), want.back()));
        msgs.push_back({counter, batch.back(), false});
      }
      aead.SealBatch(msgs);
      for (size_t i = 0; i < msgs.size(); ++i) {
        ASSERT_TRUE(msgs[i].ok);
        ASSERT_EQ(batch[i], want[i]) << "message " << i << " of " << msgs.size();
      }
      // Forge every third message; one more is cut below a tag's length.
      std::vector<bool> forged(msgs.size());
      for (size_t i = 0; i < msgs.size(); i += 3) {
        batch[i][rng() % batch[i].size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        forged[i] = true;
      }
      if (msgs.size() > 1) {
        msgs[1].data = std::span(batch[1]).first(kTagLen - 1);
        forged[1] = true;
      }
      const auto before = batch;
      aead.OpenBatch(msgs);
      for (size_t i = 0; i < msgs.size(); ++i) {
        ASSERT_EQ(msgs[i].ok, !forged[i]) << "message " << i;
        if (forged[i]) {
#ifndef _WIN32  // libgcrypt deciphers before it checks the tag
          EXPECT_EQ(batch[i], before[i]) << "forged message " << i << " was touched";
#endif
        } else {
          ASSERT_EQ(std::vector<uint8_t>(batch[i].begin(), batch[i].end() - kTagLen), plain[i])
              << "message " << i;
        }
      }
    }
  }
}

TEST(ChaChaPoly, ConcurrentUseOfOneKey) {
  Key32 key = GeneratePrivateKey();
  Aead aead(key);
  std::vector<uint8_t> msg(1280, 0x5a);
  // More threads than kept handles, so the temporary-handle path runs too.
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> out(msg.size() + kTagLen), want(out.size()), back(msg.size());
      for (uint64_t i = 0; i < 200; ++i) {
        uint64_t counter = static_cast<uint64_t>(t) << 32 | i;
        if (!aead.Seal(counter, msg, out) || !AeadSeal(key, counter, msg, want, {}) ||
            out != want || !aead.Open(counter, out, back) || back != msg) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// draft-irtf-cfrg-xchacha, section 2.2.1.
TEST(HChaCha20, DraftVector) {
  auto key = KeyFromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto nonce = Hex("000000090000004a0000000031415927");
  uint8_t out[32];
  HChaCha20(out, key.Span(), std::span<const uint8_t, 16>(nonce.data(), 16));
  EXPECT_EQ(Vec(out), Hex("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"));
}

// draft-irtf-cfrg-xchacha, appendix A.3.1.
TEST(XChaChaPoly, DraftVector) {
  auto key = KeyFromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = Hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  auto plaintext = Rfc8439().plaintext;
  auto want = Hex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4"
      "eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b"
      "2383565d3fff921f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49");
  std::span<const uint8_t, 24> n(nonce.data(), 24);
  std::vector<uint8_t> out(plaintext.size() + kTagLen);
  ASSERT_TRUE(XAeadSeal(key, n, plaintext, out, ad));
  EXPECT_EQ(out, want);
  std::vector<uint8_t> back(plaintext.size());
  ASSERT_TRUE(XAeadOpen(key, n, want, back, ad));
  EXPECT_EQ(back, plaintext);
  want[20] ^= 4;
  EXPECT_FALSE(XAeadOpen(key, n, want, back, ad));
}

TEST(Blake2s, Rfc7693AppendixB) {
  uint8_t out[32];
  auto abc = Bytes("abc");
  Blake2s(out, {abc});
  EXPECT_EQ(Vec(out), Hex("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));
  // Parts are concatenated.
  auto a = Bytes("a"), bc = Bytes("bc");
  uint8_t split[32];
  Blake2s(split, {a, {}, bc});
  EXPECT_EQ(Vec(split), Vec(out));
}

// RFC 7693 appendix E: a hash over unkeyed and keyed BLAKE2s of many lengths. It shows that
// libgcrypt's setkey on BLAKE2s is the keyed mode of the RFC (not HMAC), which MAC1, MAC2 and
// the cookie depend on. Our Blake2s and Mac cover the 32-byte and 16-byte outputs.
TEST(Blake2s, Rfc7693SelfTest) {
  auto seq = [](size_t len, uint32_t seed) {
    std::vector<uint8_t> out(len);
    uint32_t a = 0xDEAD4BAD * seed, b = 1;
    for (size_t i = 0; i < len; ++i) {
      uint32_t t = a + b;
      a = b;
      b = t;
      out[i] = static_cast<uint8_t>(t >> 24);
    }
    return out;
  };
  const int algos[] = {GCRY_MD_BLAKE2S_128, GCRY_MD_BLAKE2S_160, GCRY_MD_BLAKE2S_224,
                       GCRY_MD_BLAKE2S_256};
  const size_t md_len[] = {16, 20, 28, 32};
  const size_t in_len[] = {0, 3, 64, 65, 255, 1024};
  std::vector<uint8_t> all;
  for (int i = 0; i < 4; ++i) {
    const size_t outlen = md_len[i];
    for (size_t inlen : in_len) {
      auto in = seq(inlen, static_cast<uint32_t>(inlen));
      auto key = seq(outlen, static_cast<uint32_t>(outlen));
      std::vector<uint8_t> md(outlen);
      if (outlen == 32) {
        Blake2s(std::span<uint8_t, 32>(md.data(), 32), {in});
      } else {
        gcry_md_hash_buffer(algos[i], md.data(), in.data(), in.size());
      }
      all.insert(all.end(), md.begin(), md.end());
      if (outlen == 16) {
        Mac(std::span<uint8_t, 16>(md.data(), 16), key, {in});
      } else {
        gcry_md_hd_t h;
        ASSERT_EQ(gcry_md_open(&h, algos[i], 0), 0u);
        ASSERT_EQ(gcry_md_setkey(h, key.data(), key.size()), 0u);
        gcry_md_write(h, in.data(), in.size());
        std::memcpy(md.data(), gcry_md_read(h, algos[i]), outlen);
        gcry_md_close(h);
      }
      all.insert(all.end(), md.begin(), md.end());
    }
  }
  uint8_t result[32];
  Blake2s(result, {all});
  EXPECT_EQ(Vec(result), Hex("6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe"));
}

TEST(Hmac, IsHmacOverBlake2sWith64ByteBlocks) {
  auto key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto msg = Bytes("a message of some length");
  std::vector<uint8_t> ipad(64, 0x36), opad(64, 0x5c);
  for (size_t i = 0; i < key.size(); ++i) {
    ipad[i] ^= key[i];
    opad[i] ^= key[i];
  }
  uint8_t inner[32], want[32], got[32];
  Blake2s(inner, {ipad, msg});
  Blake2s(want, {opad, inner});
  Hmac(got, key, {msg});
  EXPECT_EQ(Vec(got), Vec(want));
}

TEST(Kdf, OutputsChainAndMayAliasTheKey) {
  Key32 ck = KeyFromHex("0f0e0d0c0b0a09080706050403020100f0e0d0c0b0a090807060504030201000");
  auto input = Bytes("input keying material");
  Key32 a, b, c;
  Kdf3(a, b, c, ck, input);
  // t1 = HMAC(t0, 0x1), t2 = HMAC(t0, t1 || 0x2), t3 = HMAC(t0, t2 || 0x3).
  uint8_t t0[32], t1[32], t2[32], t3[32];
  const uint8_t one = 1, two = 2, three = 3;
  Hmac(t0, ck.Span(), {input});
  Hmac(t1, t0, {{&one, 1}});
  Hmac(t2, t0, {t1, {&two, 1}});
  Hmac(t3, t0, {t2, {&three, 1}});
  EXPECT_EQ(Vec(a.Span()), Vec(t1));
  EXPECT_EQ(Vec(b.Span()), Vec(t2));
  EXPECT_EQ(Vec(c.Span()), Vec(t3));

  Key32 x, y;
  Kdf2(x, y, ck, input);
  EXPECT_EQ(Vec(x.Span()), Vec(t1));
  EXPECT_EQ(Vec(y.Span()), Vec(t2));
  Key32 aliased = ck.Clone();
  Kdf1(aliased, aliased, input);
  EXPECT_EQ(Vec(aliased.Span()), Vec(t1));
  Key32 k2;
  Kdf2(aliased = ck.Clone(), k2, aliased, input);
  EXPECT_EQ(Vec(aliased.Span()), Vec(t1));
  EXPECT_EQ(Vec(k2.Span()), Vec(t2));
}

TEST(Secret, MoveWipesTheSourceAndCloneCopies) {
  Key32 a = GeneratePrivateKey();
  const auto bytes = Vec(a.Span());
  Key32 b = a.Clone();
  EXPECT_EQ(Vec(b.Span()), bytes);
  Key32 c = std::move(a);
  EXPECT_EQ(Vec(c.Span()), bytes);
  EXPECT_TRUE(a.IsZero());  // NOLINT(bugprone-use-after-move): the wipe is the point
  b.Clear();
  EXPECT_TRUE(b.IsZero());
  static_assert(!std::is_copy_constructible_v<Key32> && !std::is_copy_assignable_v<Key32>);
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
  auto a = Hex("00112233"), b = Hex("00112233"), c = Hex("00112232"), d = Hex("001122");
  EXPECT_TRUE(ConstantTimeEqual(a, b));
  EXPECT_FALSE(ConstantTimeEqual(a, c));
  EXPECT_FALSE(ConstantTimeEqual(a, d));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
}

TEST(InitCrypto, Succeeds) { EXPECT_TRUE(InitCrypto()); }

}  // namespace
}  // namespace qv::wg
