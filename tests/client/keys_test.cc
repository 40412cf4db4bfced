/*
 * Checks the client's X25519 key pairs and how they pass through the state file. The first tests
 * work in memory: a private key goes out as Base64, comes back through KeyFromBase64, and must
 * give the same public key. The LoadKeysTest cases run LoadKeys against a file in a temporary
 * folder, then read that file back to see what a start stored or left alone. Errors are compared
 * by text and also by kind with Is.
 */
#include "client/keys.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/files.h"
#include "testutil/temp_dir.h"

namespace qv::client {
namespace {

TEST(KeysTest, GeneratedKeysAreClampedAndMatchTheirPublicKey) {
  // One random key would satisfy the five bit checks by chance about once in 32 tries, so a single
  // pass would prove little.
  for (int i = 0; i < 64; ++i) {
    auto kp = GenerateKey();
    ASSERT_TRUE(kp) << kp.error().Text();
    const uint8_t* k = kp->priv.data();
    // Clamping clears the low three bits of byte 0, clears the top bit of byte 31 and sets the bit
    // below it.
    EXPECT_EQ(k[0] & 0x07, 0);
    EXPECT_EQ(k[31] & 0x80, 0);
    EXPECT_EQ(k[31] & 0x40, 0x40);
    EXPECT_EQ(kp->PrivateB64().size(), 44u);
    auto again = KeyFromBase64(kp->PrivateB64());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pub, kp->pub);
  }
}

TEST(KeysTest, Rfc7748VectorAndTextForms) {
  // RFC 7748 section 6.1, Alice.
  auto priv = HexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  ASSERT_TRUE(priv);
  auto kp = KeyFromBase64(Base64Encode(*priv));
  ASSERT_TRUE(kp);
  EXPECT_EQ(HexEncode(kp->pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // This key is not clamped: 0x77 & 7 is 7. The text form must still show the bytes as given,
  // while the public key comes out as the RFC lists it.
  EXPECT_EQ(kp->PrivateHex(), "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_EQ(kp->PublicB64(), Base64Encode(kp->pub));
}

TEST(KeysTest, StoredKeyIsUsedExactlyAsStored) {
  std::array<uint8_t, 32> raw;
  raw.fill(0xFF);  // not clamped
  auto kp = KeyFromBase64(Base64Encode(raw));
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->PrivateB64(), Base64Encode(raw));
  auto direct = KeyFromPrivate(raw);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->pub, kp->pub);
}

TEST(KeysTest, BadStoredKeys) {
  const std::string good = Base64Encode(std::vector<uint8_t>(32, 1));
  std::string dash = good;
  // '-' and '_' belong to the URL-safe Base64 alphabet; stored keys must use the standard one.
  dash[3] = '-';
  std::string underscore = good;
  underscore[3] = '_';
  const std::string cases[] = {
      "",
      Base64Encode(std::vector<uint8_t>(31, 1)),
      Base64Encode(std::vector<uint8_t>(33, 1)),
      dash,
      underscore,
      good.substr(0, 43),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    auto kp = KeyFromBase64(c);
    ASSERT_FALSE(kp);
    EXPECT_EQ(kp.error().Text(), "invalid stored private key");
    EXPECT_TRUE(kp.error().Is(ErrBadKey()));
  }
}

class LoadKeysTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  // Must stay declared after dir_, since its initializer calls dir_.Join and members are
  // initialized in declaration order.
  std::string path_ = dir_.Join("state/client.json");
};

TEST_F(LoadKeysTest, FirstStartNeedsServerAndAuthKeyAndWritesNothingWithoutThem) {
  const KeyOptions cases[] = {
      {path_, "", ""},
      {path_, "http://h:8080", ""},
      {path_, "", "key"},
  };
  for (const auto& opt : cases) {
    auto st = LoadKeys(opt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "server URL and auth key are required the first time (--server and --auth-key)");
    EXPECT_TRUE(ReadWholeFile(path_).error().Is(ErrNotExist()));
  }
}

TEST_F(LoadKeysTest, FirstStartStoresKeyThenLaterStartsReuseItAndMergeOptions) {
  auto first = LoadKeys({path_, "http://h:8080", "k1"});
  ASSERT_TRUE(first) << first.error().Text();
  auto stored = LoadConfig(path_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->server_url, "http://h:8080");
  EXPECT_EQ(stored->auth_key, "k1");
  EXPECT_EQ(stored->hostname, "");
  EXPECT_EQ(stored->private_key, first->keys.PrivateB64());

  // A later start with another server uses it but does not write it yet.
  auto second = LoadKeys({path_, "http://other:1", ""});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->cfg.server_url, "http://other:1");
  // The empty auth key option does not override the stored "k1", whereas the non-empty server
  // option does win.
  EXPECT_EQ(second->cfg.auth_key, "k1");
  EXPECT_EQ(second->keys.pub, first->keys.pub);
  EXPECT_EQ(LoadConfig(path_)->server_url, "http://h:8080");
}

TEST_F(LoadKeysTest, StoredStateWithoutServerStillNeedsIt) {
  FileConfig c;
  c.auth_key = "k";
  c.private_key = GenerateKey()->PrivateB64();
  ASSERT_TRUE(SaveConfig(path_, c));
  auto st = LoadKeys({path_, "", ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "server URL and auth key are required the first time (--server and --auth-key)");
}

TEST_F(LoadKeysTest, BadStoredKeyStopsTheStartAndLeavesTheFile) {
  FileConfig c;
  c.server_url = "http://h";
  c.auth_key = "k";
  c.private_key = "not-a-key";
  ASSERT_TRUE(SaveConfig(path_, c));
  // Kept for comparison at the end: a start that replaced the bad key with a new one would change
  // these bytes.
  const std::string before = *ReadWholeFile(path_);
  auto st = LoadKeys({path_, "", ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "stored key: invalid stored private key");
  EXPECT_TRUE(st.error().Is(ErrBadKey()));
  EXPECT_EQ(*ReadWholeFile(path_), before);
}

TEST_F(LoadKeysTest, UnreadableStateIsReturnedUnchanged) {
  ASSERT_TRUE(MakeDirAll(dir_.Join("state")));
  ASSERT_TRUE(WriteFileOwnerOnly(path_, "{not json"));
  // Server and auth key are both given, so the failure can only come from the file's content.
  auto st = LoadKeys({path_, "http://h", "k"});
  ASSERT_FALSE(st);
  EXPECT_EQ(*ReadWholeFile(path_), "{not json");
}

}  // namespace
}  // namespace qv::client
