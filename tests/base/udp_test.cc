#include "base/udp.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace qv {
namespace {

const Ipv4AddrPort kAnyLoopback{Ipv4{{127, 0, 0, 1}}, 0};

TEST(UdpSocketTest, SendsGatheredDatagramAndReportsSender) {
  auto a = UdpSocket::Open(kAnyLoopback);
  auto b = UdpSocket::Open(kAnyLoopback);
  ASSERT_TRUE(a && b);
  auto b_addr = (*b)->LocalAddr();
  auto a_addr = (*a)->LocalAddr();
  ASSERT_TRUE(a_addr && b_addr);
  EXPECT_NE(b_addr->port, 0);
  const uint8_t head[] = {1, 2};
  const uint8_t body[] = {3, 4, 5};
  ASSERT_TRUE((*a)->SendTo(head, body, *b_addr));
  std::array<uint8_t, 16> buf{};
  Ipv4AddrPort from;
  auto n = (*b)->RecvFrom(buf, from);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[4], 5);
  EXPECT_EQ(from, *a_addr);
}

TEST(UdpSocketTest, CloseWakesBlockedReader) {
  auto s = UdpSocket::Open(kAnyLoopback);
  ASSERT_TRUE(s);
  auto sock = *s;
  Result<size_t> got = 0;
  std::thread reader([&] {
    std::array<uint8_t, 64> buf{};
    Ipv4AddrPort from;
    got = sock->RecvFrom(buf, from);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(sock->Close());
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrClosed()));
  // Every later call reports the same closed-connection error.
  EXPECT_TRUE(sock->SendTo(std::span<const uint8_t>{}, kAnyLoopback).error().Is(ErrClosed()));
}

}  // namespace
}  // namespace qv
