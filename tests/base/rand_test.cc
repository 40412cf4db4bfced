#include "base/rand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

namespace qv {
namespace {

TEST(RandTest, FillsEveryByteWithFreshValues) {
  // Two 32-byte draws never match and never stay zero unless the fill is broken.
  std::set<std::array<uint8_t, 32>> seen;
  for (int i = 0; i < 16; ++i) {
    std::array<uint8_t, 32> key{};
    ASSERT_TRUE(RandomFill(key).has_value());
    EXPECT_TRUE(seen.insert(key).second) << "repeated draw " << i;
  }

  // Larger than one getrandom call returns (it stops at 32 MiB - 1): the tail must be filled
  // too. Each 4 KiB block of random bytes is all zero with negligible probability.
  std::vector<uint8_t> big((32u << 20) + 8192, 0);
  ASSERT_TRUE(RandomFill(big).has_value());
  for (size_t off = 0; off < big.size(); off += 4096) {
    const auto* first = big.data() + off;
    const auto* last = big.data() + std::min(big.size(), off + 4096);
    ASSERT_TRUE(std::any_of(first, last, [](uint8_t b) { return b != 0; })) << "block at " << off;
  }
  EXPECT_TRUE(RandomFill({}).has_value());
}

}  // namespace
}  // namespace qv
