// A kernel that refuses a segmented send: the sender falls back for good and loses nothing.
// Needs root for a network namespace of its own, whose loopback gets a small MTU.
#include <sched.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/udp_batch.h"

namespace qv {
namespace {

TEST(UdpBatchLinuxTest, ARefusedSegmentedSendFallsBackWithoutLosingDatagrams) {
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0)
      << "unshare(CLONE_NEWNET): " << std::strerror(errno) << ": this test needs root";
  // Segments larger than the route's MTU: the kernel refuses to segment them (EINVAL), while
  // each on its own still goes, in IP fragments.
  ASSERT_EQ(std::system("ip link set lo mtu 1280 up"), 0);
  auto tx = UdpSocket::Open({Ipv4{{127, 0, 0, 1}}, 0});
  auto rx = UdpSocket::Open({Ipv4{{127, 0, 0, 1}}, 0});
  ASSERT_TRUE(tx && rx);
  const Ipv4AddrPort to = *(*rx)->LocalAddr();
  std::vector<std::vector<uint8_t>> want;
  for (size_t i = 0; i < 20; ++i) want.push_back(std::vector<uint8_t>(1400, uint8_t(i)));
  UdpSender sender(**tx);
  for (const auto& d : want) sender.Queue({}, d, to);
  auto r = sender.Flush();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE((*tx)->NoSegmentation());
  std::vector<uint8_t> buf(2000);
  for (const auto& d : want) {
    Ipv4AddrPort from;
    auto n = (*rx)->RecvFrom(buf, from);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), d);
  }
}

}  // namespace
}  // namespace qv
