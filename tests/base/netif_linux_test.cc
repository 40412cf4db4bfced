// Needs root: the whole test runs in a network namespace of its own, so the interfaces it
// creates never touch the host's. Without root it fails; it never skips.
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/netif.h"
#include "base/process.h"

namespace qv {
namespace {

void Ip(const std::vector<std::string>& args) {
  ProcessResult r = RunProcess("ip", args);
  ASSERT_FALSE(r.error.has_value())
      << "ip " << args[0] << ": " << r.error->Text() << ": " << r.output;
}

std::string Text(const InterfaceAddr& a) {
  std::string s = a.is_v6 ? "v6:" : "v4:";
  if (auto v4 = a.ToIpv4()) s += v4->ToString();
  if (a.prefix_len) s += "/" + std::to_string(*a.prefix_len);
  return s;
}

TEST(NetifLinuxTest, NamesUpFlagsAndAddressesInSystemOrder) {
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0)
      << "unshare(CLONE_NEWNET): " << std::strerror(errno) << ": this test needs root";
  Ip({"link", "set", "lo", "up"});
  Ip({"link", "add", "qv0", "type", "veth", "peer", "name", "qv1"});
  Ip({"link", "set", "qv0", "up"});
  Ip({"addr", "add", "198.18.0.1/24", "dev", "qv0"});
  Ip({"addr", "add", "198.18.9.1/16", "dev", "qv0"});
  Ip({"-6", "addr", "add", "::ffff:198.18.2.1/120", "dev", "qv0", "nodad"});
  Ip({"-6", "addr", "add", "2001:db8::1/64", "dev", "qv0", "nodad"});
  Ip({"addr", "add", "198.18.3.1/24", "dev", "qv1"});  // stays down

  auto list = ListInterfaces();
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  const NetInterface& lo = (*list)[0];
  EXPECT_EQ(lo.name, "lo");
  EXPECT_TRUE(lo.up);
  // Interfaces come in index order: qv1 was created first, as the peer of qv0.
  const NetInterface& down = (*list)[1];
  const NetInterface& up = (*list)[2];
  EXPECT_EQ(down.name, "qv1");
  EXPECT_FALSE(down.up);
  ASSERT_EQ(down.addrs.size(), 1u);
  EXPECT_EQ(Text(down.addrs[0]), "v4:198.18.3.1/24");

  EXPECT_EQ(up.name, "qv0");
  EXPECT_TRUE(up.up);
  std::vector<std::string> texts;
  texts.reserve(up.addrs.size());
  for (const auto& a : up.addrs) texts.push_back(Text(a));
  // IPv4 first in the order added; the IPv4-mapped address stays an IPv6 one with its own
  // mask; the plain IPv6 addresses (global and link-local) have no IPv4 form.
  ASSERT_GE(texts.size(), 4u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[0], "v4:198.18.0.1/24");
  EXPECT_EQ(texts[1], "v4:198.18.9.1/16");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "v6:198.18.2.1/120"), texts.end())
      << ::testing::PrintToString(texts);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "v6:/64"), texts.end())
      << ::testing::PrintToString(texts);
}

}  // namespace
}  // namespace qv
