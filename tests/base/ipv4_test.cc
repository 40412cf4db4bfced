#include "base/ipv4.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Ipv4Test, ParseAddrPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* back;
  };
  const Case cases[] = {
      {"10.0.0.1:41641", true, "10.0.0.1:41641"},
      {"0.0.0.0:0", true, "0.0.0.0:0"},
      {"255.255.255.255:65535", true, "255.255.255.255:65535"},
      {"1.2.3.4:080", true, "1.2.3.4:80"},
      {"1.2.3.4:00080", true, "1.2.3.4:80"},
      // More digits than any port has: padding, which would let one endpoint grow any long.
      {"1.2.3.4:000080", false, ""},
      {"1.2.3.4:000000000000000000080", false, ""},
      {"1.2.3.4:65536", false, ""},
      {"1.2.3.4:", false, ""},
      {"1.2.3.4", false, ""},
      {"01.2.3.4:80", false, ""},
      {"1.2.3:80", false, ""},
      {"1.2.3.4.5:80", false, ""},
      {"256.1.1.1:80", false, ""},
      {"host:80", false, ""},
      {"[::1]:80", false, ""},
      {"[::ffff:1.2.3.4]:80", false, ""},
      {" 1.2.3.4:80", false, ""},
      {"1.2.3.4:+80", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Ipv4AddrPort::Parse(c.in);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->ToString(), c.back);
    }
  }
}

TEST(Ipv4Test, PrefixContains) {
  auto p = Ipv4Prefix::Parse("10.7.0.0/24");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Contains(*Ipv4::Parse("10.7.0.200")));
  EXPECT_FALSE(p->Contains(*Ipv4::Parse("10.7.1.1")));
  EXPECT_TRUE(Ipv4Prefix::Parse("0.0.0.0/0")->Contains(*Ipv4::Parse("8.8.8.8")));
  EXPECT_FALSE(Ipv4Prefix::Parse("10.0.0.0/33"));
  EXPECT_FALSE(Ipv4Prefix::Parse("10.0.0.0"));
  EXPECT_FALSE(Ipv4Prefix::Parse("10.0.0.0/08"));
}

// The adapter's commands are written from the parsed values: whatever parses must be written
// back as the very text it came from, host bits of a range included.
TEST(Ipv4Test, ParsedAddressesAndPrefixesWriteBackTheirText) {
  for (const char* in : {"0.0.0.0", "10.7.0.2", "255.255.255.255", "192.0.2.100"}) {
    SCOPED_TRACE(in);
    auto ip = Ipv4::Parse(in);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->ToString(), in);
  }
  for (const char* in : {"10.7.0.0/24", "10.91.0.7/24", "0.0.0.0/0", "255.255.255.255/32"}) {
    SCOPED_TRACE(in);
    auto p = Ipv4Prefix::Parse(in);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ToString(), in);
  }
  for (const char* in : {"10.7.0.2 ", " 10.7.0.2", "10.7.0.02", "10.7.0.2/32", "+10.7.0.2"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(Ipv4::Parse(in));
  }
  for (const char* in : {"10.7.0.0/24 ", "10.7.0.0/+8", "10.7.0.0/-1", "10.7.0.0//24",
                         "10.7.0.0/24/24", "10.7.0.0/24;true"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(Ipv4Prefix::Parse(in));
  }
}

}  // namespace
}  // namespace qv
