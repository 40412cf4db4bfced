#include "client/keys.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/files.h"
#include "testutil/temp_dir.h"

namespace qv::client {
namespace {

TEST(KeysTest, GeneratedKeysAreClampedAndMatchTheirPublicKey) {
  for (int i = 0; i < 64; ++i) {
    auto kp = generateKey();
    ASSERT_TRUE(kp) << kp.error().text();
    const uint8_t* k = kp->priv.data();
    EXPECT_EQ(k[0] & 0x07, 0);
    EXPECT_EQ(k[31] & 0x80, 0);
    EXPECT_EQ(k[31] & 0x40, 0x40);
    EXPECT_EQ(kp->privateB64().size(), 44u);
    auto again = keyFromBase64(kp->privateB64());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pub, kp->pub);
  }
}

TEST(KeysTest, Rfc7748VectorAndTextForms) {
  // RFC 7748 section 6.1, Alice.
  auto priv = HexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  ASSERT_TRUE(priv);
  auto kp = keyFromBase64(Base64Encode(*priv));
  ASSERT_TRUE(kp);
  EXPECT_EQ(HexEncode(kp->pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(kp->privateHex(), "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_EQ(kp->publicB64(), Base64Encode(kp->pub));
}

TEST(KeysTest, StoredKeyIsUsedExactlyAsStored) {
  std::array<uint8_t, 32> raw;
  raw.fill(0xFF);  // not clamped
  auto kp = keyFromBase64(Base64Encode(raw));
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->privateB64(), Base64Encode(raw));
  auto direct = keyFromPrivate(raw);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->pub, kp->pub);
}

TEST(KeysTest, BadStoredKeys) {
  const std::string good = Base64Encode(std::vector<uint8_t>(32, 1));
  std::string dash = good;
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
    auto kp = keyFromBase64(c);
    ASSERT_FALSE(kp);
    EXPECT_EQ(kp.error().text(), "invalid stored private key");
    EXPECT_TRUE(kp.error().Is(errBadKey()));
  }
}

class LoadKeysTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  std::string path_ = dir_.Join("state/client.json");
};

TEST_F(LoadKeysTest, FirstStartNeedsServerAndAuthKeyAndWritesNothingWithoutThem) {
  const KeyOptions cases[] = {
      {path_, "", ""},
      {path_, "http://h:8080", ""},
      {path_, "", "key"},
  };
  for (const auto& opt : cases) {
    auto st = loadKeys(opt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "server URL and auth key are required the first time (--server and --auth-key)");
    EXPECT_TRUE(ReadWholeFile(path_).error().Is(ErrNotExist()));
  }
}

TEST_F(LoadKeysTest, FirstStartStoresKeyThenLaterStartsReuseItAndMergeOptions) {
  auto first = loadKeys({path_, "http://h:8080", "k1"});
  ASSERT_TRUE(first) << first.error().text();
  auto stored = loadConfig(path_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ServerURL, "http://h:8080");
  EXPECT_EQ(stored->AuthKey, "k1");
  EXPECT_EQ(stored->Hostname, "");
  EXPECT_EQ(stored->PrivateKey, first->keys.privateB64());

  // A later start with another server uses it but does not write it yet.
  auto second = loadKeys({path_, "http://other:1", ""});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->cfg.ServerURL, "http://other:1");
  EXPECT_EQ(second->cfg.AuthKey, "k1");
  EXPECT_EQ(second->keys.pub, first->keys.pub);
  EXPECT_EQ(loadConfig(path_)->ServerURL, "http://h:8080");
}

TEST_F(LoadKeysTest, StoredStateWithoutServerStillNeedsIt) {
  fileConfig c;
  c.AuthKey = "k";
  c.PrivateKey = generateKey()->privateB64();
  ASSERT_TRUE(saveConfig(path_, c));
  auto st = loadKeys({path_, "", ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "server URL and auth key are required the first time (--server and --auth-key)");
}

TEST_F(LoadKeysTest, BadStoredKeyStopsTheStartAndLeavesTheFile) {
  fileConfig c;
  c.ServerURL = "http://h";
  c.AuthKey = "k";
  c.PrivateKey = "not-a-key";
  ASSERT_TRUE(saveConfig(path_, c));
  const std::string before = *ReadWholeFile(path_);
  auto st = loadKeys({path_, "", ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "stored key: invalid stored private key");
  EXPECT_TRUE(st.error().Is(errBadKey()));
  EXPECT_EQ(*ReadWholeFile(path_), before);
}

TEST_F(LoadKeysTest, UnreadableStateIsReturnedUnchanged) {
  ASSERT_TRUE(MakeDirAll(dir_.Join("state")));
  ASSERT_TRUE(WriteFileOwnerOnly(path_, "{not json"));
  auto st = loadKeys({path_, "http://h", "k"});
  ASSERT_FALSE(st);
  EXPECT_EQ(*ReadWholeFile(path_), "{not json");
}

}  // namespace
}  // namespace qv::client
