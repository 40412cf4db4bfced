// The protocol's timer rules, on a fake clock: two engines run their timers only when the
// test moves time and calls RunDueTimers, so 120-second rules take milliseconds.
#include "wg/timers.h"

#include <gtest/gtest.h>

#include "engine_pair.h"

namespace qv::wg {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::EnginePair;
using testing::IpPacket;
using testing::PairOptions;

constexpr int kInit = static_cast<int>(MessageType::kInitiation);

TEST(LazyTimerTest, FiresOnceAtItsDeadlineAndMovesWithoutALock) {
  FakeClock clock;
  int fired = 0;
  LazyTimer t;
  TimerLoop loop(clock, [&] {
    if (t.TakeIfDue(ToTimerTime(clock.Now()))) ++fired;
    return t.Due();
  });
  const TimerTime now = ToTimerTime(clock.Now());
  EXPECT_TRUE(t.ModIfIdle(loop, now + 100));
  EXPECT_FALSE(t.ModIfIdle(loop, now + 50));  // armed already: unchanged
  t.Mod(loop, now + 200);                     // moved later
  clock.Advance(std::chrono::nanoseconds(150));
  loop.RunDue();
  EXPECT_EQ(fired, 0);
  clock.Advance(std::chrono::nanoseconds(50));
  loop.RunDue();
  loop.RunDue();
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(t.Pending());
  t.Mod(loop, now + 300);
  t.Del();
  clock.Advance(seconds(1));
  loop.RunDue();
  EXPECT_EQ(fired, 1);
}

TEST(LazyTimerTest, ThreadWakesForAnEarlierDeadline) {
  std::atomic<int> fired{0};
  LazyTimer t;
  const Clock& clock = SystemClock::Get();
  TimerLoop loop(clock, [&] {
    if (t.TakeIfDue(ToTimerTime(clock.Now()))) ++fired;
    return t.Due();
  });
  loop.Start();
  // The loop sleeps (nothing armed); arming 20 ms ahead must wake it well before its longest sleep.
  std::this_thread::sleep_for(milliseconds(20));
  t.Mod(loop, ToTimerTime(clock.Now() + milliseconds(20)));
  EXPECT_TRUE(testutil::Eventually([&] { return fired == 1; }, seconds(2)));
  loop.Stop();
}

class ProtocolTimersTest : public ::testing::Test {
 protected:
  static PairOptions Fake(std::string a_extra = "") {
    PairOptions o;
    o.fake_clock = true;
    o.a_peer_extra = std::move(a_extra);
    o.verbose = getenv("QV_VERBOSE") != nullptr;
    return o;
  }
  // One packet each way, so a holds a session it initiated.
  static void Establish(EnginePair& pair) {
    pair.Up();
    ASSERT_TRUE(pair.Exchange("establish"));
    pair.Settle();
    ASSERT_EQ(pair.a.sent[kInit], 1);
  }
};

TEST_F(ProtocolTimersTest, InitiatorRekeysAfter120Seconds) {
  EnginePair pair(Fake());
  Establish(pair);
  pair.Advance(seconds(119));
  ASSERT_TRUE(pair.Exchange("at 119 s"));
  pair.Settle();
  EXPECT_EQ(pair.a.sent[kInit], 1);
  pair.Advance(seconds(1));
  // The responder sends on an old session without renewing it; the initiator renews.
  ASSERT_TRUE(pair.Ping(pair.b, pair.a, "b at 120 s"));
  pair.Settle();
  EXPECT_EQ(pair.a.sent[kInit] + pair.b.sent[kInit], 1);
  ASSERT_TRUE(pair.Ping(pair.a, pair.b, "a at 120 s"));
  EXPECT_TRUE(testutil::Eventually([&] { return pair.a.sent[kInit] == 2; }));
  pair.Settle();
  EXPECT_EQ(pair.b.sent[kInit], 0);
  ASSERT_TRUE(pair.Exchange("new session"));
}

// After a pause the engine renews at once a session whose age, with the time its clock did not
// count, is due for renewal, and leaves a younger one alone.
TEST_F(ProtocolTimersTest, AfterAPauseDueSessionsRenewAtOnce) {
  struct Case {
    const char* name;
    seconds advance;  // on the engine's clock since the session began
    seconds unseen;   // asleep: not on the engine's clock
    bool renews;
  };
  const Case cases[] = {
      {"a short pause", seconds(10), seconds(30), false},
      {"asleep past renewal", seconds(10), seconds(110), true},
      {"stopped past renewal, on the engine's clock", seconds(121), seconds(0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnginePair pair(Fake());
    Establish(pair);
    pair.Advance(c.advance);
    const int before = pair.a.sent[kInit];
    pair.a.dev->RenewSessions(c.unseen);
    pair.Settle();
    EXPECT_EQ(pair.a.sent[kInit], before + (c.renews ? 1 : 0));
    EXPECT_TRUE(pair.Exchange("after the pause"));
  }
}

TEST_F(ProtocolTimersTest, SessionsAreRejectedAfter180Seconds) {
  EnginePair pair(Fake());
  Establish(pair);
  // No handshake gets through from now on, so the session cannot be renewed.
  pair.a.filter = [](MessageType t, auto) { return t != MessageType::kInitiation; };
  pair.b.filter = pair.a.filter;
  pair.a.record = true;
  pair.Advance(seconds(179));
  ASSERT_TRUE(pair.Ping(pair.a, pair.b, "at 179 s"));
  auto late = pair.a.Recorded(MessageType::kTransport);
  ASSERT_FALSE(late.empty());
  pair.Advance(seconds(1));
  EXPECT_FALSE(pair.Ping(pair.a, pair.b, "at 180 s", milliseconds(100)));
  EXPECT_FALSE(pair.Ping(pair.b, pair.a, "at 180 s", milliseconds(100)));
  // b no longer opens messages under the expired session either.
  uint64_t before = pair.b.dev->Stats().rx_dropped_no_keypair;
  ASSERT_TRUE(pair.b.bind->Inject(late.back(), "a"));
  ASSERT_TRUE(testutil::Eventually(
      [&] { return pair.b.dev->Stats().rx_dropped_no_keypair == before + 1; }));
}

TEST_F(ProtocolTimersTest, RetriesEveryFiveSecondsAndGivesUpAfter90) {
  EnginePair pair(Fake());
  pair.a.filter = [](MessageType, auto) { return false; };  // nothing of a's arrives
  pair.Up();
  ASSERT_TRUE(pair.a.tun->Inject(IpPacket(pair.a.ip4, pair.b.ip4, "lost")));
  ASSERT_TRUE(testutil::Eventually([&] { return pair.a.sent[kInit] == 1; }));
  // Each retry comes 5 s plus up to 333 ms of jitter after the last initiation.
  for (int n = 1; n < kMaxTimerHandshakes; ++n) {
    SCOPED_TRACE(n);
    pair.Advance(milliseconds(4999));
    ASSERT_EQ(pair.a.sent[kInit], n);
    pair.Advance(milliseconds(335));
    ASSERT_EQ(pair.a.sent[kInit], n + 1);
  }
  // 18 initiations over 85 s; the last one's timer ends the attempt.
  pair.Advance(milliseconds(5334));
  for (int i = 0; i < 10; ++i) pair.Advance(seconds(5));
  EXPECT_EQ(pair.a.sent[kInit], kMaxTimerHandshakes);

  // The staged packet was dropped with the attempt; new traffic starts a new one, and once
  // a's messages get through again, only the new packet arrives.
  pair.a.filter = nullptr;
  ASSERT_TRUE(pair.Ping(pair.a, pair.b, "again"));
  EXPECT_EQ(pair.a.sent[kInit], kMaxTimerHandshakes + 1);
  auto p = pair.b.tun->Take(milliseconds(50));
  EXPECT_FALSE(p);
}

TEST_F(ProtocolTimersTest, KeepaliveTenSecondsAfterDataWithNothingSentBack) {
  EnginePair pair(Fake());
  Establish(pair);
  // a received b's packet last and sent nothing after it; b sent after receiving.
  int a0 = pair.a.keepalives, b0 = pair.b.keepalives;
  pair.Advance(milliseconds(9999));
  EXPECT_EQ(pair.a.keepalives, a0);
  pair.Advance(milliseconds(1));
  EXPECT_EQ(pair.a.keepalives, a0 + 1);
  EXPECT_EQ(pair.b.keepalives, b0);
  pair.Advance(seconds(30));
  EXPECT_EQ(pair.a.keepalives, a0 + 1);  // one per packet received, not a stream
}

TEST_F(ProtocolTimersTest, PersistentKeepalive) {
  EnginePair pair(Fake("persistent_keepalive_interval=25\n"));
  pair.Up();
  // Up sends a keepalive at once, which brings the handshake; no data needed.
  ASSERT_TRUE(testutil::Eventually([&] { return pair.a.keepalives == 1; }));
  pair.Settle();
  ASSERT_EQ(pair.a.sent[kInit], 1);
  for (int n = 2; n <= 4; ++n) {
    pair.Advance(milliseconds(24999));
    EXPECT_EQ(pair.a.keepalives, n - 1);
    pair.Advance(milliseconds(1));
    EXPECT_EQ(pair.a.keepalives, n);
  }
  EXPECT_EQ(pair.b.keepalives, 0);
  // Turning it off stops them.
  ASSERT_TRUE(pair.a.dev->IpcSet("public_key=" + pair.b.keys.pub_hex +
                                 "\npersistent_keepalive_interval=0\n"));
  pair.Advance(seconds(100));
  EXPECT_EQ(pair.a.keepalives, 4);
}

TEST_F(ProtocolTimersTest, NewHandshakeWhenDataGoesUnanswered) {
  EnginePair pair(Fake());
  Establish(pair);
  pair.b.filter = [](MessageType, auto) { return false; };  // b's answers are lost
  ASSERT_TRUE(pair.Ping(pair.a, pair.b, "hello?"));
  pair.Settle();
  pair.Advance(milliseconds(14999));
  EXPECT_EQ(pair.a.sent[kInit], 1);
  pair.Advance(milliseconds(334));  // 15 s and the jitter
  EXPECT_EQ(pair.a.sent[kInit], 2);
}

TEST_F(ProtocolTimersTest, KeysAreZeroedAfterThreeTimesTheRejectTime) {
  EnginePair pair(Fake());
  Establish(pair);
  EXPECT_GT(pair.a.dev->Stats().sessions, 0u);
  pair.Advance(seconds(539));
  EXPECT_GT(pair.a.dev->Stats().sessions, 0u);
  pair.Advance(seconds(1));
  EXPECT_EQ(pair.a.dev->Stats().sessions, 0u);
  EXPECT_EQ(pair.b.dev->Stats().sessions, 0u);
}

TEST_F(ProtocolTimersTest, UnderLoadTheResponderAsksForACookieFirst) {
  PairOptions o = Fake();
  o.b_options.under_load_queue_len = 0;  // b always considers itself under load
  EnginePair pair(o);
  pair.Up();
  ASSERT_TRUE(pair.a.tun->Inject(IpPacket(pair.a.ip4, pair.b.ip4, "behind a cookie")));
  ASSERT_TRUE(testutil::Eventually([&] { return pair.b.dev->Stats().cookie_replies_sent == 1; }));
  pair.Settle();
  EXPECT_EQ(pair.b.sent[static_cast<int>(MessageType::kResponse)], 0);
  // The retry carries a MAC2 made with the cookie and is answered.
  pair.Advance(milliseconds(5334));
  EXPECT_EQ(pair.a.sent[kInit], 2);
  EXPECT_TRUE(testutil::Eventually(
      [&] { return pair.b.sent[static_cast<int>(MessageType::kResponse)] == 1; }));
  auto got = pair.b.tun->Take(seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, IpPacket(pair.a.ip4, pair.b.ip4, "behind a cookie"));
}

}  // namespace
}  // namespace qv::wg
