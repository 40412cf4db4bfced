/*
 * Checks the 12-byte encoding of Tai64n byte for byte, then that stamps compare in the same order
 * as the times they were made from.
 */
#include "wg/tai64n.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::wg {
namespace {

using Time = std::chrono::system_clock::time_point;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::vector<uint8_t> Bytes(const Tai64n& t) { return {t.Bytes().begin(), t.Bytes().end()}; }

TEST(Tai64n, Encoding) {
  struct Case {
    Time t;
    // Eight bytes of seconds, then four of nanoseconds, both big-endian: in the second case 0x0a +
    // 1 gives 0x0b, and 999999999 is 0x3b9ac9ff.
    std::vector<uint8_t> want;
  } cases[] = {
      // 2^62 + 10 seconds at the Unix epoch.
      {Time(), {0x40, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0}},
      {Time(seconds(1) + nanoseconds(999999999)),
       {0x40, 0, 0, 0, 0, 0, 0, 0x0b, 0x3b, 0x9a, 0xc9, 0xff}},
      {Time(seconds(0x01020304) + nanoseconds(0x05060708)),
       {0x40, 0, 0, 0, 0x01, 0x02, 0x03, 0x0e, 0x05, 0x06, 0x07, 0x08}},
  };
  for (const auto& c : cases) EXPECT_EQ(Bytes(Tai64n::FromTime(c.t)), c.want);
  EXPECT_EQ(Bytes(Tai64n()), std::vector<uint8_t>(12, 0));
}

TEST(Tai64n, OrderFollowsTime) {
  const Time base(seconds(1700000000));
  // The 255 to 256 ns step carries into a higher byte, so comparing from the wrong end would fail.
  const Time times[] = {base,
                        base + nanoseconds(1),
                        base + nanoseconds(255),
                        base + nanoseconds(256),
                        base + seconds(1),
                        base + seconds(256)};
  for (size_t i = 1; i < std::size(times); ++i) {
    EXPECT_LT(Tai64n::FromTime(times[i - 1]), Tai64n::FromTime(times[i])) << i;
  }
  EXPECT_EQ(Tai64n::FromTime(base), Tai64n(Tai64n::FromTime(base).Bytes()));
  EXPECT_LT(Tai64n(), Tai64n::Now());
  // Holds only if the host's clock is past base, in November 2023.
  EXPECT_LT(Tai64n::FromTime(base), Tai64n::Now());
}

}  // namespace
}  // namespace qv::wg
