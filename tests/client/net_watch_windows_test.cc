#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>

#include "client/net_watch.h"

namespace qv::client {
namespace {

// The IP helper's notifications register and cancel; a watch that is destroyed no longer calls
// back. Whether a change is delivered depends on the system (Wine delivers none), so only the
// registration and the cancellation are checked here.
TEST(WatchNetworkWindowsTest, StartsAndStops) {
  std::atomic<int> calls{0};
  auto watch = WatchNetwork([&calls](const std::string&) { ++calls; });
  ASSERT_TRUE(watch.has_value()) << watch.error().Text();
  watch->reset();
  const int after = calls;
  Sleep(50);
  EXPECT_EQ(calls, after);
}

// Both clocks of pause detection run.
TEST(WatchNetworkWindowsTest, ClocksRun) {
  const ClockReadings a = ReadClocks();
  Sleep(50);
  const ClockReadings b = ReadClocks();
  EXPECT_GT(b.awake, a.awake);
  EXPECT_GT(b.total, a.total);
}

}  // namespace
}  // namespace qv::client
