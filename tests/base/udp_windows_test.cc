#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "base/udp.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The port the socket behind a handle is bound to, or 0 when the handle is no open socket.
uint16_t BoundPort(SOCKET s) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

TEST(UdpWindowsTest, CloseWakesReadersButKeepsTheHandleUntilDestruction) {
  auto opened = UdpSocket::Open(Ipv4AddrPort{Ipv4{{127, 0, 0, 1}}, 0});
  ASSERT_TRUE(opened) << opened.error().Text();
  std::shared_ptr<UdpSocket> sock = std::move(*opened);
  const auto handle = static_cast<SOCKET>(sock->NativeHandle());
  const uint16_t port = sock->LocalAddr()->port;
  ASSERT_EQ(BoundPort(handle), port);

  Result<size_t> got = 0;
  std::chrono::steady_clock::time_point returned;
  std::thread reader([&] {
    std::array<uint8_t, 64> buf{};
    Ipv4AddrPort from;
    got = sock->RecvFrom(buf, from);
    returned = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(100ms);  // long enough to be blocked in the system
  const auto closed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(sock->Close());
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrClosed()));
  EXPECT_LT(returned - closed_at, 1s);

  // Later calls fail the same way, yet the handle is still this socket's: released now, its
  // value could already belong to another socket or file of this process.
  std::array<uint8_t, 64> buf{};
  Ipv4AddrPort from;
  EXPECT_TRUE(sock->RecvFrom(buf, from).error().Is(ErrClosed()));
  EXPECT_TRUE(sock->SendTo(buf, Ipv4AddrPort{Ipv4{{127, 0, 0, 1}}, port}).error().Is(ErrClosed()));
  EXPECT_EQ(BoundPort(handle), port);

  // The last owner lets it go.
  sock.reset();
  EXPECT_EQ(BoundPort(handle), 0);
}

}  // namespace
}  // namespace qv
