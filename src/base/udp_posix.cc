#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sockaddr.h"
#include "base/udp.h"

namespace qv {

const Error& ErrSocketGone() {
  static const Error kErr = Error::Sentinel("socket gone");
  return kErr;
}

bool SocketGoneCode(int code) {
  // The descriptor is no longer this socket, the socket was shut down under its owner, or the
  // device it depends on is gone.
  return code == EBADF || code == ENOTSOCK || code == EPIPE || code == ENETDOWN || code == ENODEV ||
         code == ENXIO;
}

Error SocketError(std::string_view op, int code) {
  Error e = ErrnoError(op, code);
  return SocketGoneCode(code) ? Error::WithCause(e.Text(), ErrSocketGone()) : e;
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::Open(const Ipv4AddrPort& local) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("socket", errno));
  sockaddr_in sa = ToSockaddr(local);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError("listen udp4 " + local.ToString(), err));
  }
  return std::shared_ptr<UdpSocket>(new UdpSocket(fd, nullptr));
}

UdpSocket::~UdpSocket() { ::close(static_cast<int>(fd_)); }

Result<Ipv4AddrPort> UdpSocket::LocalAddr() const {
  if (Closed()) return Fail(ErrClosed());
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(static_cast<int>(fd_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Fail(ErrnoError("getsockname", errno));
  }
  return FromSockaddr(sa);
}

Result<void> UdpSocket::SendTo(std::span<const uint8_t> head, std::span<const uint8_t> body,
                               const Ipv4AddrPort& to) {
  if (Closed()) return Fail(ErrClosed());
  sockaddr_in sa = ToSockaddr(to);
  iovec iov[2] = {{const_cast<uint8_t*>(head.data()), head.size()},
                  {const_cast<uint8_t*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  for (;;) {
    ssize_t n = ::sendmsg(static_cast<int>(fd_), &msg, 0);
    if (n >= 0) return Ok();
    if (errno == EINTR) continue;
    if (Closed()) return Fail(ErrClosed());
    return Fail(SocketError("write udp " + to.ToString(), errno));
  }
}

Result<size_t> UdpSocket::RecvFrom(std::span<uint8_t> buf, Ipv4AddrPort& from) {
  for (;;) {
    if (Closed()) return Fail(ErrClosed());
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(static_cast<int>(fd_), buf.data(), buf.size(), 0,
                           reinterpret_cast<sockaddr*>(&sa), &len);
    // After Close() the shutdown wakes the read with 0 bytes and no sender.
    if (Closed()) return Fail(ErrClosed());
    if (n < 0) {
      if (errno == EINTR) continue;
      // An ICMP error from an earlier send to an unreachable port; not this read's fault.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return Fail(SocketError("read udp", errno));
    }
    from = FromSockaddr(sa);
    return static_cast<size_t>(n);
  }
}

Result<void> UdpSocket::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return Ok();
  // shutdown() on a UDP socket wakes every thread blocked in recvfrom() (it reports ENOTCONN for an
  // unconnected socket, which is expected); close() alone would not.
  ::shutdown(static_cast<int>(fd_), SHUT_RDWR);
  return Ok();
}

void UdpSocket::SetBufferSizes(int bytes) {
  ::setsockopt(static_cast<int>(fd_), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  ::setsockopt(static_cast<int>(fd_), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

}  // namespace qv
