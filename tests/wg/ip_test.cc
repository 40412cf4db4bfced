/*
 * Checks IP address text, prefix text and packet header parsing against fixed cases. Addresses and
 * prefixes are parsed and formatted back, so the expected text is the one canonical spelling,
 * whatever spelling went in. The header test builds minimal IPv4 and IPv6 packets by hand and then
 * shortens or alters them to see them refused.
 */
#include "wg/ip.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::wg {
namespace {

TEST(IpTest, AddressTextRoundTrip) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"fd00::", "fd00::"},
      {"FD00:0:0:0:0:0:0:1", "fd00::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"0:0:1::", "0:0:1::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"64:ff9b::10.0.0.1", "64:ff9b::a00:1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1::2::3", nullptr},
      {":1::", nullptr},
      {"1::2:", nullptr},
      {"12345::", nullptr},
      {"g::", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},  // "::" standing for no group
      {"::1.2.3", nullptr},
      {"1.2.3.04", nullptr},
      {"1.2.3.4.5", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = ParseIpAddr(c.in);
    ASSERT_EQ(ip.has_value(), c.out != nullptr);
    if (ip) {
      EXPECT_EQ(FormatIpAddr(*ip), c.out);
    }
  }
}

TEST(IpTest, PrefixParseClearsHostBits) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The length is plain decimal, without sign, space or leading zero, up to 32 or 128. With /121
  // the last byte keeps just its top bit, so ff becomes 80.
  const Case cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"1.2.3.4/0", "0.0.0.0/0"},
      {"fd00::1/64", "fd00::/64"},
      {"fd00::ff/121", "fd00::80/121"},
      {"::/0", "::/0"},
      {"10.0.0.0/33", nullptr},
      {"fd00::/129", nullptr},
      {"10.0.0.0/08", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"10.0.0.0/1a", nullptr},
      {"10.0.0.0/+8", nullptr},
      {"10.0.0.0/ 8", nullptr},
      {"fd00::/1000", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = IpPrefix::Parse(c.in);
    ASSERT_EQ(p.has_value(), c.out != nullptr);
    if (p) {
      EXPECT_EQ(p->ToString(), c.out);
    }
  }
}

TEST(IpTest, HeaderFields) {
  // 0x45 means version 4 and a header of five 32-bit words, 20 bytes; the total length of 28
  // includes it.
  std::vector<uint8_t> v4(28, 0);
  v4[0] = 0x45;
  v4[3] = 28;
  v4[12] = 10, v4[15] = 1;
  v4[16] = 10, v4[19] = 2;
  auto h = ParseIpHeader(v4);
  ASSERT_TRUE(h);
  EXPECT_EQ(FormatIpAddr(h->src), "10.0.0.1");
  EXPECT_EQ(FormatIpAddr(h->dst), "10.0.0.2");
  EXPECT_EQ(h->total_len, 28u);

  // The IPv6 length field counts only what follows the 40-byte header, so 8 here must be reported
  // as 48.
  std::vector<uint8_t> v6(48, 0);
  v6[0] = 0x60;
  v6[5] = 8;
  v6[8] = 0xfd, v6[23] = 1;
  v6[24] = 0xfd, v6[39] = 2;
  h = ParseIpHeader(v6);
  ASSERT_TRUE(h);
  EXPECT_EQ(FormatIpAddr(h->src), "fd00::1");
  EXPECT_EQ(FormatIpAddr(h->dst), "fd00::2");
  EXPECT_EQ(h->total_len, 48u);

  // One byte short of the fixed header in each case: 20 bytes for IPv4, 40 for IPv6.
  EXPECT_FALSE(ParseIpHeader(std::span(v4).first(19)));
  EXPECT_FALSE(ParseIpHeader(std::span(v6).first(39)));
  EXPECT_FALSE(ParseIpHeader({}));
  // Only the version changes, to 5; the header length nibble stays valid, so the version alone
  // causes the refusal.
  v4[0] = 0x55;
  EXPECT_FALSE(ParseIpHeader(v4));
}

}  // namespace
}  // namespace qv::wg
