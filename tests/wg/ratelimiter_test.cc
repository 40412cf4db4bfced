#include "wg/ratelimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qv::wg {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddr ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IpAddr V6(uint8_t net, uint8_t host) {
  IpAddr ip;
  ip.is_v6 = true;
  ip.bytes[0] = 0x20;
  ip.bytes[1] = 0x01;
  ip.bytes[7] = net;
  ip.bytes[15] = host;
  return ip;
}

TEST(Ratelimiter, BurstThenSteadyRate) {
  FakeClock clock;
  Ratelimiter r(clock);
  const IpAddr ip = V4(198, 18, 0, 1);
  // Time steps and whether the packet at that moment is let through.
  struct Step {
    milliseconds advance;
    bool allowed;
  } steps[] = {
      {milliseconds(0), true},
      {milliseconds(0), true},
      {milliseconds(0), true},
      {milliseconds(0), true},
      {milliseconds(0), true},
      {milliseconds(0), false},
      {milliseconds(49), false},
      {milliseconds(1), true},  // one token per 50 ms
      {milliseconds(0), false},
      {milliseconds(50), true},
      {milliseconds(100), true},
      {milliseconds(0), true},
      {milliseconds(0), false},
      // A long pause refills the burst, no more.
      {milliseconds(10000), true},
      {milliseconds(0), true},
      {milliseconds(0), true},
      {milliseconds(0), true},
      {milliseconds(0), true},
      {milliseconds(0), false},
  };
  int n = 0;
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    EXPECT_EQ(r.Allow(ip), s.allowed) << "step " << ++n;
  }
}

TEST(Ratelimiter, SourcesAreSeparateAndIpv6CountsPerSlash64) {
  FakeClock clock;
  Ratelimiter r(clock);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(r.Allow(V4(198, 18, 0, 1)));
  EXPECT_FALSE(r.Allow(V4(198, 18, 0, 1)));
  EXPECT_TRUE(r.Allow(V4(198, 18, 0, 2)));

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(r.Allow(V6(1, static_cast<uint8_t>(i))));
  EXPECT_FALSE(r.Allow(V6(1, 99))) << "same /64";
  EXPECT_TRUE(r.Allow(V6(2, 1))) << "another /64";
  // An IPv4 address whose bytes match an IPv6 prefix is still another source.
  IpAddr v6_like = V4(0x20, 0x01, 0, 0);
  EXPECT_TRUE(r.Allow(v6_like));
}

// Senders without an address are told apart by name (a node id, say), and a name never shares
// a bucket with an address, even one spelled with the same bytes.
TEST(Ratelimiter, NamesAreSendersOfTheirOwn) {
  FakeClock clock;
  Ratelimiter r(clock);
  const std::vector<uint8_t> f(16, 0xf0);
  const std::vector<uint8_t> v(16, 0xe0);
  const std::vector<uint8_t> address_bytes = {198, 18, 0, 1};
  for (int i = 0; i < Ratelimiter::kPacketsBurstable; ++i) ASSERT_TRUE(r.Allow(f));
  EXPECT_FALSE(r.Allow(f));
  EXPECT_TRUE(r.Allow(v));
  for (int i = 0; i < Ratelimiter::kPacketsBurstable; ++i) ASSERT_TRUE(r.Allow(V4(198, 18, 0, 1)));
  EXPECT_TRUE(r.Allow(address_bytes));
  EXPECT_TRUE(r.Allow(std::vector<uint8_t>{})) << "even an empty name";
}

TEST(Ratelimiter, TableIsBoundedAndCollected) {
  FakeClock clock;
  Ratelimiter r(clock, 3);
  for (uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(r.Allow(V4(198, 18, 1, i)));
  EXPECT_EQ(r.size(), 3u);
  EXPECT_FALSE(r.Allow(V4(198, 18, 1, 4))) << "full of active sources";
  EXPECT_TRUE(r.Allow(V4(198, 18, 1, 1))) << "known sources still count";

  // Once the tracked sources have been quiet long enough to refill, they make room.
  clock.Advance(milliseconds(300));
  EXPECT_TRUE(r.Allow(V4(198, 18, 1, 4)));
  EXPECT_EQ(r.size(), 1u);

  // And the periodic collection empties the table of idle sources.
  clock.Advance(seconds(2));
  EXPECT_TRUE(r.Allow(V4(198, 18, 1, 5)));
  EXPECT_EQ(r.size(), 1u);
}

TEST(Ratelimiter, ConcurrentCallers) {
  FakeClock clock;
  Ratelimiter r(clock);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (r.Allow(V4(198, 18, 2, static_cast<uint8_t>(i % 10)))) ++allowed;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The clock stands still: exactly one burst per source.
  EXPECT_EQ(allowed.load(), 10 * Ratelimiter::kPacketsBurstable);
  EXPECT_EQ(r.size(), 10u);
}

}  // namespace
}  // namespace qv::wg
