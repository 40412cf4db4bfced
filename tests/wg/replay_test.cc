#include "wg/replay.h"

#include <gtest/gtest.h>

namespace qv::wg {
namespace {

constexpr uint64_t kW = ReplayFilter::kWindowSize;  // 8128
constexpr uint64_t kR = kRejectAfterMessages;

TEST(ReplayFilter, NumberedTable) {
  struct Step {
    int n;
    uint64_t counter;
    bool accepted;
  } steps[] = {
      {1, 0, true},
      {2, 1, true},
      {3, 1, false},  // replay
      {4, 9, true},
      {5, 8, true},  // late but new
      {6, 7, true},
      {7, 7, false},
      {8, 9 + kW, true},   // the window moves so 9 sits exactly on its far edge
      {9, 9, false},       // on the edge, and seen
      {10, 10, true},      // inside, not seen
      {11, 8, false},      // one past the edge
      {12, 100000, true},  // a jump further than the whole ring
      {13, 100000 - kW, true},
      {14, 100000 - kW - 1, false},
      {15, 100000, false},
      {16, 99999, true},
      {17, 9 + kW, false},  // far behind now
      {18, kR - 1, true},   // the last counter a key may use
      {19, kR, false},
      {20, kR + 1, false},
      {21, ~uint64_t{0}, false},
      {22, kR - 1, false},
      {23, kR - 1 - kW, true},
      {24, kR - 2 - kW, false},
  };
  ReplayFilter f;
  for (const auto& s : steps) {
    EXPECT_EQ(f.ValidateCounter(s.counter), s.accepted)
        << "step " << s.n << " counter " << s.counter;
  }
}

TEST(ReplayFilter, InOrderAcrossManyRingTurnsThenEveryReplay) {
  ReplayFilter f;
  const uint64_t last = 3 * ReplayFilter::kTotalBits + 17;
  for (uint64_t i = 0; i <= last; ++i) ASSERT_TRUE(f.ValidateCounter(i)) << i;
  for (uint64_t i = last - kW; i <= last; ++i) ASSERT_FALSE(f.ValidateCounter(i)) << i;
  EXPECT_FALSE(f.ValidateCounter(last - kW - 1));
}

TEST(ReplayFilter, WholeWindowInReverse) {
  for (uint64_t top : {kW + 1, 2 * kW + 63, 5 * ReplayFilter::kTotalBits}) {
    ReplayFilter f;
    ASSERT_TRUE(f.ValidateCounter(top));
    for (uint64_t back = 1; back <= kW; ++back) {
      ASSERT_TRUE(f.ValidateCounter(top - back)) << top << " - " << back;
    }
    EXPECT_FALSE(f.ValidateCounter(top - kW - 1)) << top;
    for (uint64_t i = top - kW; i <= top; ++i)
      ASSERT_FALSE(f.ValidateCounter(i)) << top << " " << i;
  }
}

TEST(ReplayFilter, JumpsClearStaleBits) {
  // Every block is marked, then the window jumps by varying distances: the counters that are
  // new relative to the old window must not be mistaken for replays.
  for (uint64_t jump : {uint64_t{1}, uint64_t{63}, uint64_t{64}, uint64_t{65}, kW - 1, kW, kW + 1,
                        ReplayFilter::kTotalBits, 10 * ReplayFilter::kTotalBits}) {
    ReplayFilter f;
    for (uint64_t i = 0; i < ReplayFilter::kTotalBits; ++i) f.ValidateCounter(i);
    const uint64_t top = ReplayFilter::kTotalBits - 1 + jump;
    ASSERT_TRUE(f.ValidateCounter(top)) << jump;
    for (uint64_t i = top - 1; i >= ReplayFilter::kTotalBits && i + kW >= top; --i) {
      ASSERT_TRUE(f.ValidateCounter(i)) << "jump " << jump << " counter " << i;
    }
  }
}

TEST(ReplayFilter, ResetForgets) {
  ReplayFilter f;
  ASSERT_TRUE(f.ValidateCounter(5000));
  f.Reset();
  EXPECT_TRUE(f.ValidateCounter(0));
  EXPECT_TRUE(f.ValidateCounter(5000));
}

TEST(ReplayFilter, CustomLimit) {
  ReplayFilter f;
  EXPECT_TRUE(f.ValidateCounter(9, 10));
  EXPECT_FALSE(f.ValidateCounter(10, 10));
}

}  // namespace
}  // namespace qv::wg
