#include "base/hostname.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// The relay address: an address literal needs no lookup, and the port is one to five digits
// (leading zeros included) up to 65535.
TEST(HostnameTest, ResolveUdp4Ports) {
  struct Case {
    std::string in;
    std::string want;  // the address, or the error text
  };
  const Case cases[] = {
      {"10.0.0.1:7000", "10.0.0.1:7000"},
      {"10.0.0.1:0", "10.0.0.1:0"},
      {"10.0.0.1:00080", "10.0.0.1:80"},
      {"10.0.0.1:65535", "10.0.0.1:65535"},
      {"10.0.0.1:65536", "address 10.0.0.1:65536: invalid port"},
      {"10.0.0.1:000080", "address 10.0.0.1:000080: invalid port"},
      {"10.0.0.1:99999999999999999999", "address 10.0.0.1:99999999999999999999: invalid port"},
      {"10.0.0.1:", "address 10.0.0.1:: invalid port"},
      {"10.0.0.1:+80", "address 10.0.0.1:+80: invalid port"},
      {"10.0.0.1:-1", "address 10.0.0.1:-1: invalid port"},
      {"10.0.0.1: 80", "address 10.0.0.1: 80: invalid port"},
      {"10.0.0.1:80 ", "address 10.0.0.1:80 : invalid port"},
      {"10.0.0.1:8x", "address 10.0.0.1:8x: invalid port"},
      {"10.0.0.1", "address 10.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ResolveUdp4(c.in);
    EXPECT_EQ(got ? got->ToString() : got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace qv
