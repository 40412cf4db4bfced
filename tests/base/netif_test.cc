#include "base/netif.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace qv {
namespace {

InterfaceAddr V6(std::array<uint8_t, 16> b) {
  InterfaceAddr a;
  a.is_v6 = true;
  a.bytes = b;
  return a;
}

TEST(NetifTest, Ipv4FormOfEachAddressKind) {
  InterfaceAddr v4;
  v4.bytes = {192, 0, 2, 7};
  struct Case {
    const char* name;
    InterfaceAddr addr;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"IPv4", v4, "192.0.2.7"},
      {"IPv4-mapped", V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 18, 2, 1}), "198.18.2.1"},
      {"IPv4-compatible (deprecated, not mapped)",
       V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 198, 18, 2, 1}), std::nullopt},
      {"loopback ::1", V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), std::nullopt},
      {"global", V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.addr.ToIpv4();
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->ToString(), *c.want);
    }
  }
}

TEST(NetifTest, MaskPrefixLen) {
  struct Case {
    std::array<uint8_t, 4> mask;
    int want;
  };
  const Case cases[] = {{{0, 0, 0, 0}, 0},        {{255, 0, 0, 0}, 8},
                        {{255, 255, 255, 0}, 24}, {{255, 255, 255, 255}, 32},
                        {{255, 255, 240, 0}, 20}, {{255, 254, 0, 0}, 15},
                        {{255, 0, 255, 0}, 8}};
  for (const auto& c : cases) {
    EXPECT_EQ(MaskPrefixLen(c.mask.data(), c.mask.size()), c.want) << c.want;
  }
  std::array<uint8_t, 16> v6{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xc0};
  EXPECT_EQ(MaskPrefixLen(v6.data(), v6.size()), 66);
}

TEST(NetifTest, ListsTheLoopbackInterface) {
  auto list = ListInterfaces();
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  bool found = false;
  for (const NetInterface& nif : *list) {
    EXPECT_FALSE(nif.name.empty());
    for (const InterfaceAddr& a : nif.addrs) {
      auto v4 = a.ToIpv4();
      if (!a.is_v6 && v4 && v4->ToString() == "127.0.0.1") {
        found = true;
        EXPECT_EQ(a.prefix_len, 8) << nif.name;
      }
    }
  }
  EXPECT_TRUE(found) << "no interface holds 127.0.0.1";
}

}  // namespace
}  // namespace qv
