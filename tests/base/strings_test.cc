#include "base/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qv {
namespace {

TEST(ParseDecimalTest, DigitsOnlyUpToMax) {
  constexpr uint64_t kMax64 = UINT64_MAX;
  struct Case {
    std::string in;
    uint64_t max;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"", kMax64, std::nullopt},
      {"0", kMax64, 0},
      {"7", kMax64, 7},
      {"007", kMax64, 7},
      {"000000000000000000000000042", 255, 42},  // zeros never count towards overflow
      {"1234567890", kMax64, 1234567890},
      {"18446744073709551615", kMax64, kMax64},
      {"18446744073709551616", kMax64, std::nullopt},
      {"99999999999999999999", kMax64, std::nullopt},
      {"255", 255, 255},
      {"256", 255, std::nullopt},
      {"5", 5, 5},
      {"7", 5, std::nullopt},  // a single digit above max
      {"0", 0, 0},
      {"1", 0, std::nullopt},
      {"+1", kMax64, std::nullopt},
      {"-1", kMax64, std::nullopt},
      {"-0", kMax64, std::nullopt},
      {" 1", kMax64, std::nullopt},
      {"1 ", kMax64, std::nullopt},
      {"\t1", kMax64, std::nullopt},
      {"1x", kMax64, std::nullopt},
      {"0x10", kMax64, std::nullopt},
      {"1.0", kMax64, std::nullopt},
      {"1e3", kMax64, std::nullopt},
      {std::string("1\0", 2), kMax64, std::nullopt},
      {"\xd9\xa1", kMax64, std::nullopt},  // a digit, but not an ASCII one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.in + "\" max " + std::to_string(c.max));
    EXPECT_EQ(ParseDecimal<uint64_t>(c.in, c.max), c.want);
  }
}

TEST(ParseDecimalTest, DefaultMaxIsTheTypesLimit) {
  EXPECT_EQ(ParseDecimal<uint8_t>("255"), uint8_t{255});
  EXPECT_EQ(ParseDecimal<uint8_t>("256"), std::nullopt);
  EXPECT_EQ(ParseDecimal<uint16_t>("65535"), uint16_t{65535});
  EXPECT_EQ(ParseDecimal<uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(ParseDecimal<uint16_t>("655350"), std::nullopt);
  EXPECT_EQ(ParseDecimal<uint32_t>("4294967295"), uint32_t{4294967295});
  EXPECT_EQ(ParseDecimal<uint32_t>("4294967296"), std::nullopt);
  EXPECT_EQ(ParseDecimal<int>("2147483647"), 2147483647);
  EXPECT_EQ(ParseDecimal<int>("2147483648"), std::nullopt);
  EXPECT_EQ(ParseDecimal<int>("-1"), std::nullopt);
}

}  // namespace
}  // namespace qv
