// Linux: recvmmsg and sendmmsg move a batch of datagrams per system call.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/sockaddr.h"
#include "wg/testing/udp_bind.h"

namespace qv::wg {

const size_t UdpBind::kBatchSize = 64;

namespace udp_bind_internal {

namespace {

int Fd(const UdpSocket& sock) { return static_cast<int>(sock.NativeHandle()); }

// Per receive function: the message headers for one recvmmsg call and the sender cache.
struct RecvState {
  // Weak, so that a closed socket is released (and its port freed) as soon as no call is
  // inside it, even while the engine still holds this receive function.
  std::weak_ptr<UdpSocket> sock;
  std::array<mmsghdr, UdpBind::kBatchSize> msgs{};
  std::array<iovec, UdpBind::kBatchSize> iovs{};
  std::array<sockaddr_in, UdpBind::kBatchSize> addrs{};
  EndpointCache cache;
};

Result<size_t> Receive(RecvState& st, std::span<const std::span<uint8_t>> packets,
                       std::span<size_t> sizes, std::span<EndpointPtr> eps) {
  size_t want = std::min({packets.size(), sizes.size(), eps.size(), UdpBind::kBatchSize});
  if (want == 0) return size_t{0};
  for (size_t i = 0; i < want; ++i) {
    st.iovs[i] = iovec{packets[i].data(), packets[i].size()};
    st.msgs[i] = mmsghdr{};
    st.msgs[i].msg_hdr.msg_name = &st.addrs[i];
    st.msgs[i].msg_hdr.msg_namelen = sizeof st.addrs[i];
    st.msgs[i].msg_hdr.msg_iov = &st.iovs[i];
    st.msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::shared_ptr<UdpSocket> sock = st.sock.lock();
  if (!sock) return Fail(ErrClosed());
  for (;;) {
    if (sock->Closed()) return Fail(ErrClosed());
    // Blocks for the first datagram, then takes whatever else is already queued.
    int n =
        ::recvmmsg(Fd(*sock), st.msgs.data(), static_cast<unsigned>(want), MSG_WAITFORONE, nullptr);
    // Close() shuts the socket down, which wakes this call with nothing or an empty message.
    if (sock->Closed()) return Fail(ErrClosed());
    if (n < 0) {
      if (errno == EINTR) continue;
      // An ICMP error caused by an earlier send; nothing wrong with this read.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return Fail(ErrnoError("read udp", errno));
    }
    size_t got = 0;
    for (int i = 0; i < n; ++i) {
      const mmsghdr& m = st.msgs[i];
      // A datagram longer than the buffer was cut; its tail is gone, so it is dropped.
      if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
      if (m.msg_hdr.msg_namelen < sizeof(sockaddr_in)) continue;
      sizes[got] = m.msg_len;
      eps[got] = st.cache.Get(FromSockaddr(st.addrs[i]));
      if (got != static_cast<size_t>(i)) {
        std::memmove(packets[got].data(), packets[i].data(), m.msg_len);
      }
      ++got;
    }
    if (got > 0) return got;
  }
}

}  // namespace

Result<void> ApplyMark(UdpSocket& sock, uint32_t mark) {
  if (::setsockopt(Fd(sock), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return Fail(ErrnoError("set mark", errno));
  }
  return Ok();
}

ReceiveFunc MakeReceiveFunc(const std::shared_ptr<UdpSocket>& sock) {
  // Above the caps in net.core.rmem_max/wmem_max where the process may (CAP_NET_ADMIN);
  // SetBufferSizes already asked for what an unprivileged process gets.
  int bytes = 4 << 20;
  ::setsockopt(Fd(*sock), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
  ::setsockopt(Fd(*sock), SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes);
  auto st = std::make_shared<RecvState>();
  st->sock = sock;
  return [st](std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
              std::span<EndpointPtr> eps) { return Receive(*st, packets, sizes, eps); };
}

Result<void> SendBatch(UdpSocket& sock, std::span<const std::span<const uint8_t>> bufs,
                       const Ipv4AddrPort& to) {
  if (sock.Closed()) return Fail(ErrClosed());
  if (bufs.empty()) return Ok();
  if (bufs.size() == 1) return sock.SendTo(bufs[0], to);
  sockaddr_in sa = ToSockaddr(to);
  std::array<mmsghdr, UdpBind::kBatchSize> msgs{};
  std::array<iovec, UdpBind::kBatchSize> iovs{};
  size_t count = std::min(bufs.size(), UdpBind::kBatchSize);
  for (size_t i = 0; i < count; ++i) {
    iovs[i] = iovec{const_cast<uint8_t*>(bufs[i].data()), bufs[i].size()};
    msgs[i].msg_hdr.msg_name = &sa;
    msgs[i].msg_hdr.msg_namelen = sizeof sa;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  size_t done = 0;
  while (done < count) {
    int n = ::sendmmsg(Fd(sock), msgs.data() + done, static_cast<unsigned>(count - done), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (sock.Closed()) return Fail(ErrClosed());
      return Fail(ErrnoError("write udp " + to.ToString(), errno));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace udp_bind_internal

}  // namespace qv::wg
