#include "client/net_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::client {
namespace {

using std::chrono::seconds;

ClockReadings At(seconds awake, seconds total) {
  return {std::chrono::duration_cast<Clock::Duration>(awake),
          std::chrono::duration_cast<Clock::Duration>(total)};
}

// Looks one second apart, a pause from four seconds unseen: each step is one look, and what it
// reports (nothing, or the time asleep and stopped).
TEST(JumpDetectorTest, ReportsTimeAsleepAndStoppedFromTheThreshold) {
  struct Step {
    seconds awake, total;
    std::optional<std::pair<seconds, seconds>> pause;  // asleep, stopped
  };
  const Step steps[] = {
      {seconds(100), seconds(500), std::nullopt},  // the first look only sets the base
      {seconds(101), seconds(501), std::nullopt},  // on time
      {seconds(103), seconds(503), std::nullopt},  // a second late: a busy machine
      {seconds(104), seconds(504 + 3600), std::pair{seconds(3600), seconds(0)}},       // slept
      {seconds(105 + 200), seconds(4105 + 200), std::pair{seconds(0), seconds(200)}},  // stopped
      {seconds(306 + 10), seconds(4306 + 10 + 30),
       std::pair{seconds(30), seconds(10)}},  // both, reported together
      {seconds(317), seconds(4346 + 4), std::pair{seconds(3), seconds(0)}},  // 3 s: below
      {seconds(318), seconds(4351), std::nullopt},
      {seconds(318), seconds(4351), std::nullopt},  // early: no negative pause
  };
  JumpDetector d(seconds(1), seconds(4));
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(testing::Message() << "look " << i + 1);
    const auto got = d.Look(At(steps[i].awake, steps[i].total));
    const auto& want = steps[i].pause;
    if (!want || want->first + want->second < seconds(4)) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->asleep, want->first);
    EXPECT_EQ(got->stopped, want->second);
  }
}

// The watch's thread looks at the clocks it is given and reports a jump once; after the watch is
// destroyed its callback no longer runs.
TEST(WatchPausesTest, ReportsAJumpOnItsThreadAndStopsWhenDestroyed) {
  std::atomic<int> looks{0};
  std::mutex mu;
  std::vector<Pause> pauses;
  auto read = [&looks] {
    // The computer sleeps for an hour between the third and the fourth look.
    const int n = looks++;
    return At(seconds(10 + n), seconds(10 + n + (n >= 3 ? 3600 : 0)));
  };
  auto watch = WatchPauses(
      [&](const Pause& p) {
        std::lock_guard lock(mu);
        pauses.push_back(p);
      },
      std::chrono::milliseconds(1), std::chrono::milliseconds(4000), read);
  for (int i = 0; i < 2000 && looks < 6; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  watch.reset();
  const int after = looks;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(looks, after);
  std::lock_guard lock(mu);
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(pauses[0].asleep, seconds(3600));
}

}  // namespace
}  // namespace qv::client
