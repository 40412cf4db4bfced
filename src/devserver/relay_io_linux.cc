#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "devserver/relay_io.h"

#include "base/sockaddr_posix.h"

namespace qv::devserver {

namespace {

constexpr size_t kBufSize = 65535;

}  // namespace

struct RelayIO::Impl {
  std::shared_ptr<UdpSocket> sock;
  ErrorPause pause;
  int fd = -1;
  std::vector<uint8_t> storage = std::vector<uint8_t>(kBatch * kBufSize);
  std::array<mmsghdr, kBatch> in{};
  std::array<iovec, kBatch> in_iov{};
  std::array<sockaddr_in, kBatch> in_addr{};
  std::array<RelayDatagram, kBatch> got{};

  std::array<mmsghdr, kBatch> out{};
  std::array<iovec, kBatch> out_iov{};
  std::array<sockaddr_in, kBatch> out_addr{};
  size_t queued = 0;
};

RelayIO::RelayIO(std::shared_ptr<UdpSocket> sock, ErrorPause::Sleep sleep)
    : impl_(std::make_unique<Impl>()) {
  impl_->pause = ErrorPause(std::move(sleep));
  impl_->fd = static_cast<int>(sock->NativeHandle());
  impl_->sock = std::move(sock);
}

RelayIO::~RelayIO() = default;

Result<std::span<const RelayDatagram>> RelayIO::Receive() {
  Impl& s = *impl_;
  for (size_t i = 0; i < kBatch; ++i) {
    s.in_iov[i] = iovec{s.storage.data() + i * kBufSize, kBufSize};
    s.in[i] = mmsghdr{};
    s.in[i].msg_hdr.msg_name = &s.in_addr[i];
    s.in[i].msg_hdr.msg_namelen = sizeof s.in_addr[i];
    s.in[i].msg_hdr.msg_iov = &s.in_iov[i];
    s.in[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    if (s.sock->Closed()) return Fail(ErrClosed());
    // Blocks for the first datagram, then takes whatever else is already queued.
    int n = ::recvmmsg(s.fd, s.in.data(), kBatch, MSG_WAITFORONE, nullptr);
    // Close() shuts the socket down, which wakes this call.
    if (s.sock->Closed()) return Fail(ErrClosed());
    if (n < 0) {
      // EINTR, or an ICMP error left by an earlier send, pass at once; anything that keeps
      // failing is paced.
      if (errno != EINTR) s.pause.Failed();
      continue;
    }
    if (n > 0) s.pause.Succeeded();
    size_t got = 0;
    for (int i = 0; i < n; ++i) {
      const msghdr& h = s.in[i].msg_hdr;
      if (h.msg_namelen < sizeof(sockaddr_in)) continue;
      s.got[got++] =
          RelayDatagram{{static_cast<const uint8_t*>(s.in_iov[i].iov_base), s.in[i].msg_len},
                        FromSockaddr(s.in_addr[i])};
    }
    if (got > 0) return std::span<const RelayDatagram>(s.got.data(), got);
    s.pause.Failed();  // nothing usable: a read that keeps coming back empty is paced too
  }
}

size_t RelayIO::Queue(std::span<const uint8_t> data, const Ipv4AddrPort& to) {
  size_t failed = impl_->queued == kBatch ? Flush() : 0;
  Impl& s = *impl_;
  size_t i = s.queued++;
  s.out_addr[i] = ToSockaddr(to);
  s.out_iov[i] = iovec{const_cast<uint8_t*>(data.data()), data.size()};
  s.out[i] = mmsghdr{};
  s.out[i].msg_hdr.msg_name = &s.out_addr[i];
  s.out[i].msg_hdr.msg_namelen = sizeof s.out_addr[i];
  s.out[i].msg_hdr.msg_iov = &s.out_iov[i];
  s.out[i].msg_hdr.msg_iovlen = 1;
  return failed;
}

size_t RelayIO::Flush() {
  Impl& s = *impl_;
  size_t failed = 0;
  size_t done = 0;
  while (done < s.queued) {
    int n = ::sendmmsg(s.fd, s.out.data() + done, static_cast<unsigned>(s.queued - done), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The first datagram of the rest failed; skip it and send the others.
      ++failed;
      ++done;
      continue;
    }
    done += static_cast<size_t>(n);
  }
  s.queued = 0;
  return failed;
}

}  // namespace qv::devserver
