#include "base/udp.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#endif

namespace qv {
namespace {

const Ipv4AddrPort kAnyLoopback{Ipv4{{127, 0, 0, 1}}, 0};

// Which failures of a read or write mean the socket is gone, so its owner opens a new one,
// and which are the network's, so the same socket goes on.
TEST(UdpSocketTest, SocketGoneCodes) {
  struct Case {
    int code;
    bool gone;
  };
  const Case cases[] = {
#ifdef _WIN32
      {WSAENOTSOCK, true},     {WSAEBADF, true},       {WSA_INVALID_HANDLE, true},
      {WSAESHUTDOWN, true},    {WSAENETDOWN, true},    {WSAENOBUFS, false},
      {WSAEWOULDBLOCK, false}, {WSAECONNRESET, false}, {WSAEHOSTUNREACH, false},
      {WSAENETUNREACH, false}, {WSAEMSGSIZE, false},   {WSAEACCES, false},
#else
      {EBADF, true},         {ENOTSOCK, true},     {EPIPE, true},     {ENETDOWN, true},
      {ENODEV, true},        {ENOBUFS, false},     {EAGAIN, false},   {ECONNREFUSED, false},
      {EHOSTUNREACH, false}, {ENETUNREACH, false}, {EMSGSIZE, false}, {EPERM, false},
      {ENOMEM, false},       {EINTR, false},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(SocketGoneCode(c.code), c.gone);
    Error e = SocketError("write udp 192.0.2.1:9", c.code);
    EXPECT_EQ(e.Is(ErrSocketGone()), c.gone);
    EXPECT_TRUE(e.Text().starts_with("write udp 192.0.2.1:9: ")) << e.Text();
  }
}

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
