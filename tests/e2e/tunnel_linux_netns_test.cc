// Adapter mode on Linux: the "QuorVane" TUN interface with the node's address and the mesh
// route, created inside a network namespace of this test's own (root needed; fails without).
#include <sched.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "client/tunnel.h"

namespace qv::client {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

// The coordinator's texts as the agent takes them: parsed before the adapter is made, so a text
// that does not parse never reaches it.
Result<std::unique_ptr<wg::TunDevice>> BringUpFromText(const std::string& ip,
                                                       const std::string& cidr) {
  auto addr = ParseTunnelAddress(ip, cidr, /*netstack=*/false);
  if (!addr) return Fail(addr.error());
  return BringUpTun(*addr, kTunnelMtu);
}

class AdapterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(geteuid(), 0u) << "needs root to make a network namespace";
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET) failed";
  }
};

TEST_F(AdapterTest, AddressAndRouteComeAndGoWithTheDevice) {
  auto dev = BringUpFromText("10.91.0.2", "10.91.0.7/24");
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  EXPECT_EQ(*(*dev)->Name(), "QuorVane");
  EXPECT_EQ(*(*dev)->Mtu(), 1280);
  EXPECT_THAT(Shell("ip -o -4 address show dev QuorVane"), HasSubstr("inet 10.91.0.2/32"));
  EXPECT_THAT(Shell("ip route show dev QuorVane"), HasSubstr("10.91.0.0/24"));
  ASSERT_TRUE((*dev)->Close().has_value());
  EXPECT_THAT(Shell("ip -o link show 2>&1"), Not(HasSubstr("QuorVane")));
}

TEST_F(AdapterTest, TextsThatDoNotParseNeverReachTheCommandLine) {
  struct Case {
    std::string ip, cidr, error;
  };
  const Case cases[] = {
      {"10.91.0.2 dev lo", "10.91.0.0/24", "set address on QuorVane: invalid address"},
      {"10.91.0.2", "10.91.0.0/24;true", "add route 10.91.0.0/24;true: invalid range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + " " + c.cidr);
    auto dev = BringUpFromText(c.ip, c.cidr);
    ASSERT_FALSE(dev.has_value());
    EXPECT_THAT(dev.error().Text(), HasSubstr(c.error));
    EXPECT_THAT(Shell("ip -o link show 2>&1"), Not(HasSubstr("QuorVane")));
  }
}

}  // namespace
}  // namespace qv::client
