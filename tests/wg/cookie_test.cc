#include "wg/cookie.h"

#include <gtest/gtest.h>

#include <vector>

#include "wg/noise.h"

namespace qv::wg {
namespace {

using std::chrono::seconds;

// An initiator (its generator keyed to the responder) and a responder (its checker keyed to
// itself), sharing a fake clock.
class CookieTest : public ::testing::Test {
 protected:
  CookieTest() {
    responder_public_ = *X25519Public(GeneratePrivateKey());
    checker_.Init(responder_public_);
    generator_.Init(responder_public_);
  }

  // A handshake initiation with the generator's MACs, as it would go on the wire.
  std::vector<uint8_t> Initiation() {
    MessageInitiation m{};
    m.type = 1;
    m.sender = 0x01020304;
    RandomBytes(m.ephemeral);
    generator_.AddMacs(m);
    auto b = AsBytes(m);
    return {b.begin(), b.end()};
  }

  std::vector<uint8_t> src_ = {198, 18, 0, 2, 0x1f, 0x90};
  FakeClock clock_;
  PublicKey responder_public_{};
  CookieChecker checker_{clock_};
  CookieGenerator generator_{clock_};
};

TEST_F(CookieTest, Mac1IsKeyedToTheReceiversPublicKey) {
  auto msg = Initiation();
  EXPECT_TRUE(checker_.CheckMac1(msg));
  EXPECT_EQ(checker_.Check(msg, src_, false), MacVerdict::kAccept);

  // Another receiver, a changed byte before mac1, a changed mac1, a truncated message.
  CookieChecker other(clock_);
  other.Init(*X25519Public(GeneratePrivateKey()));
  EXPECT_FALSE(other.CheckMac1(msg));
  for (size_t off : {size_t{0}, size_t{4}, size_t{115}, size_t{116}, size_t{131}}) {
    auto bad = msg;
    bad[off] ^= 1;
    EXPECT_FALSE(checker_.CheckMac1(bad)) << off;
    EXPECT_EQ(checker_.Check(bad, src_, true), MacVerdict::kDrop) << off;
  }
  // mac2 is outside mac1's reach.
  auto mac2_changed = msg;
  mac2_changed[140] ^= 1;
  EXPECT_TRUE(checker_.CheckMac1(mac2_changed));
  EXPECT_FALSE(checker_.CheckMac1(std::span(msg).first(147)));
  EXPECT_FALSE(checker_.CheckMac1({}));
}

TEST_F(CookieTest, Mac1OfAResponse) {
  MessageResponse r{};
  r.type = 2;
  r.sender = 9;
  r.receiver = 7;
  generator_.AddMacs(r);
  EXPECT_TRUE(checker_.CheckMac1(AsBytes(r)));
  r.receiver = 8;
  EXPECT_FALSE(checker_.CheckMac1(AsBytes(r)));
}

TEST_F(CookieTest, UnderLoadTheCookieRoundTrip) {
  auto first = Initiation();
  // Without a cookie the mac2 field is zero, and under load that earns a cookie reply.
  EXPECT_TRUE(std::all_of(first.begin() + 132, first.end(), [](uint8_t b) { return b == 0; }));
  ASSERT_EQ(checker_.Check(first, src_, true), MacVerdict::kSendCookie);
  auto reply = checker_.CreateReply(first, src_);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, 3u);
  EXPECT_EQ(reply->receiver, 0x01020304u);  // the initiation's sender index

  // On the wire and back.
  auto parsed = ParseCookieReply(AsBytes(*reply));
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(generator_.ConsumeReply(*parsed));

  auto retry = Initiation();
  EXPECT_EQ(checker_.Check(retry, src_, true), MacVerdict::kAccept);
  EXPECT_TRUE(checker_.CheckMac2(retry, src_));
  // The cookie belongs to the address it was sent to.
  std::vector<uint8_t> other_src = {198, 18, 0, 3, 0x1f, 0x90};
  EXPECT_EQ(checker_.Check(retry, other_src, true), MacVerdict::kSendCookie);
  auto tampered = retry;
  tampered[147] ^= 1;
  EXPECT_FALSE(checker_.CheckMac2(tampered, src_));
}

TEST_F(CookieTest, CookieRepliesThatMustNotBeTaken) {
  // Nothing sent yet: nothing to match a reply against.
  auto msg = Initiation();
  auto reply = checker_.CreateReply(msg, src_);
  ASSERT_TRUE(reply);
  CookieGenerator fresh(clock_);
  fresh.Init(responder_public_);
  EXPECT_FALSE(fresh.ConsumeReply(*reply));

  // A reply made for another message (its mac1 is the associated data).
  auto later = Initiation();
  EXPECT_FALSE(generator_.ConsumeReply(*reply));
  auto reply2 = checker_.CreateReply(later, src_);
  // Tampered nonce, cookie, or a generator keyed to another responder.
  for (size_t off : {size_t{8}, size_t{31}, size_t{32}, size_t{63}}) {
    auto bad = *reply2;
    AsWritableBytes(bad)[off] ^= 1;
    EXPECT_FALSE(generator_.ConsumeReply(bad)) << off;
  }
  CookieGenerator wrong_key(clock_);
  wrong_key.Init(*X25519Public(GeneratePrivateKey()));
  MessageInitiation m{};
  wrong_key.AddMacs(m);
  EXPECT_FALSE(wrong_key.ConsumeReply(*reply2));

  ASSERT_TRUE(generator_.ConsumeReply(*reply2));
  EXPECT_FALSE(generator_.ConsumeReply(*reply2)) << "one cookie per message sent";
}

TEST_F(CookieTest, CookiesAndSecretsExpire) {
  auto msg = Initiation();
  ASSERT_TRUE(generator_.ConsumeReply(*checker_.CreateReply(msg, src_)));

  // The initiator uses its cookie for 120 s after receiving it.
  clock_.Advance(seconds(119));
  auto with_cookie = Initiation();
  EXPECT_FALSE(
      std::all_of(with_cookie.begin() + 132, with_cookie.end(), [](uint8_t b) { return b == 0; }));
  clock_.Advance(seconds(1));
  auto stale = Initiation();
  EXPECT_TRUE(std::all_of(stale.begin() + 132, stale.end(), [](uint8_t b) { return b == 0; }));

  // The responder's secret changes every 120 s, so a cookie from before no longer counts.
  ASSERT_TRUE(generator_.ConsumeReply(*checker_.CreateReply(stale, src_)));
  auto fresh = Initiation();
  EXPECT_TRUE(checker_.CheckMac2(fresh, src_));
  clock_.Advance(seconds(120));
  EXPECT_FALSE(checker_.CheckMac2(fresh, src_));
}

TEST_F(CookieTest, ReinitForgetsTheCookie) {
  auto msg = Initiation();
  ASSERT_TRUE(generator_.ConsumeReply(*checker_.CreateReply(msg, src_)));
  generator_.Init(responder_public_);
  auto after = Initiation();
  EXPECT_EQ(checker_.Check(after, src_, true), MacVerdict::kSendCookie);
}

TEST_F(CookieTest, RepliesOnlyToHandshakeMessages) {
  std::vector<uint8_t> transport(64, 0);
  transport[0] = 4;
  EXPECT_FALSE(checker_.CreateReply(transport, src_));
  EXPECT_EQ(checker_.Check(transport, src_, true), MacVerdict::kDrop);
}

}  // namespace
}  // namespace qv::wg
