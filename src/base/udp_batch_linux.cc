// Linux: recvmmsg and sendmmsg move a batch per system call; UDP_GRO hands a flow's datagrams
// over coalesced, and UDP_SEGMENT sends a run of equal-sized datagrams as one.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/sockaddr.h"
#include "base/udp_batch.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace qv {

namespace {

int Fd(const UdpSocket& s) { return static_cast<int>(s.NativeHandle()); }

// Errors that an earlier send to an unreachable address leaves on the socket, or a signal:
// none is this read's fault.
bool Transient(int err) {
  return err == EINTR || err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH;
}

// What a kernel or route that cannot segment answers a segmented send with: no checksum
// offload on the way out (EIO), segments larger than the route's MTU (EMSGSIZE, EINVAL), or no
// segmentation at all.
bool SegmentationRefused(int err) {
  return err == EIO || err == EINVAL || err == EMSGSIZE || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

constexpr size_t kPage = 4096;
// Each buffer holds the largest coalesced run; the system maps a page in only where data
// lands, so plain datagrams cost a page each, not the whole buffer.
constexpr size_t kSlot = (kMaxUdpPayload + kPage - 1) / kPage * kPage;

}  // namespace

struct UdpReceiver::Impl {
  std::shared_ptr<UdpSocket> sock;
  size_t batch;
  bool gro = false;
  int timeout_ms = -1;       // the socket's receive time limit as last set; -1: none
  uint8_t* block = nullptr;  // batch * kSlot bytes, page-aligned, contents undefined
  std::unique_ptr<mmsghdr[]> msgs;
  std::unique_ptr<iovec[]> iovs;
  std::unique_ptr<sockaddr_in[]> addrs;
  // One control buffer per message, room for the coalescing size.
  using Control = std::array<uint8_t, CMSG_SPACE(sizeof(int))>;
  std::unique_ptr<Control[]> controls;
  std::unique_ptr<UdpDatagram[]> got;

  ~Impl() {
    if (block != nullptr) ::operator delete[](block, std::align_val_t{kPage});
  }
};

UdpReceiver::UdpReceiver(std::shared_ptr<UdpSocket> sock, size_t batch)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.batch = std::max<size_t>(batch, 1);
  int on = 1;
  s.gro = ::setsockopt(Fd(*sock), IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
  s.sock = std::move(sock);
  s.msgs = std::make_unique<mmsghdr[]>(s.batch);
  s.iovs = std::make_unique<iovec[]>(s.batch);
  s.addrs = std::make_unique<sockaddr_in[]>(s.batch);
  s.controls = std::make_unique<Impl::Control[]>(s.batch);
  s.got = std::make_unique<UdpDatagram[]>(s.batch);
}

UdpReceiver::~UdpReceiver() = default;

bool UdpReceiver::Coalescing() const { return impl_->gro; }

void UdpReceiver::Release() {
  Impl& s = *impl_;
  // The block stays reserved; only its pages go back, and come back zeroed on first touch.
  if (s.block != nullptr) ::madvise(s.block, s.batch * kSlot, MADV_DONTNEED);
}

Result<std::span<const UdpDatagram>> UdpReceiver::Receive() { return Receive(-1); }

Result<std::span<const UdpDatagram>> UdpReceiver::Receive(int timeout_ms) {
  Impl& s = *impl_;
  if (s.block == nullptr) {
    s.block = static_cast<uint8_t*>(::operator new[](s.batch* kSlot, std::align_val_t{kPage}));
  }
  const int fd = Fd(*s.sock);
  // The socket's own receive time limit bounds the wait for the first datagram, so a receive
  // with a limit costs no extra system call per batch; a limit of 0 waits not at all. The
  // socket's setting is changed only when the limit changes (0 leaves it as it was).
  const int limit = timeout_ms > 0 ? timeout_ms : (timeout_ms < 0 ? -1 : s.timeout_ms);
  if (limit != s.timeout_ms) {
    timeval tv{limit / 1000, (limit % 1000) * 1000};
    if (limit < 0) tv = timeval{0, 0};  // no limit
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      return Fail(ErrnoError("set receive time limit", errno));
    }
    s.timeout_ms = limit;
  }
  const int flags = timeout_ms == 0 ? MSG_DONTWAIT : MSG_WAITFORONE;
  for (;;) {
    if (s.sock->Closed()) return Fail(ErrClosed());
    for (size_t i = 0; i < s.batch; ++i) {
      s.iovs[i] = iovec{s.block + i * kSlot, kSlot};
      msghdr& h = s.msgs[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &s.addrs[i];
      h.msg_namelen = sizeof(sockaddr_in);
      h.msg_iov = &s.iovs[i];
      h.msg_iovlen = 1;
      if (s.gro) {
        h.msg_control = s.controls[i].data();
        h.msg_controllen = s.controls[i].size();
      }
      s.msgs[i].msg_len = 0;
    }
    // Blocks for the first datagram, then takes whatever else is already queued.
    int n = ::recvmmsg(fd, s.msgs.get(), static_cast<unsigned>(s.batch), flags, nullptr);
    // Close() shuts the socket down, which wakes this call.
    if (s.sock->Closed()) return Fail(ErrClosed());
    if (n < 0) {
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && timeout_ms >= 0) {
        return std::span<const UdpDatagram>();
      }
      if (Transient(errno)) continue;
      return Fail(SocketError("read udp", errno));
    }
    size_t got = 0;
    for (int i = 0; i < n; ++i) {
      const msghdr& h = s.msgs[i].msg_hdr;
      // Every datagram has a sender: an entry without one is the end of a socket that was shut
      // down for reading, by someone other than Close, and every later read ends the same way.
      if (h.msg_namelen == 0 && s.msgs[i].msg_len == 0) {
        return Fail(Error::WithCause("read udp: socket shut down", ErrSocketGone()));
      }
      if (h.msg_namelen < sizeof(sockaddr_in) || (h.msg_flags & MSG_TRUNC) != 0) continue;
      size_t segment = 0;
      if (s.gro) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
             c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
          if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            if (size > 0) segment = static_cast<size_t>(size);
          }
        }
      }
      s.got[got++] =
          UdpDatagram{{s.block + i * kSlot, s.msgs[i].msg_len}, FromSockaddr(s.addrs[i]), segment};
    }
    if (got > 0) return std::span<const UdpDatagram>(s.got.get(), got);
  }
}

Result<void> UdpSender::SendQueued() {
  sent_ = 0;
  if (queued_ == 0) return Ok();
  if (sock_.Closed()) return Fail(ErrClosed());
  using Control = std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))>;
  std::array<mmsghdr, kCapacity> msgs;
  std::array<iovec, 2 * kCapacity> iovs;
  std::array<sockaddr_in, kCapacity> addrs;
  std::array<Control, kCapacity> controls;
  // first[m]: the queue index of message m's first datagram.
  std::array<size_t, kCapacity + 1> first;
  const bool segment = !sock_.NoSegmentation();

  // Cuts the queue into messages: a run of datagrams to one address, of one size but the last,
  // within the kernel's limits, is one message when segmenting, else each datagram is one.
  auto build = [&](bool seg) {
    size_t m = 0;
    size_t iov = 0;
    for (size_t i = 0; i < queued_;) {
      const Entry& e = queue_[i];
      const size_t size = e.Size();
      const size_t end = RunEnd(i, seg);
      addrs[m] = ToSockaddr(e.to);
      msghdr& h = msgs[m].msg_hdr;
      h = msghdr{};
      h.msg_name = &addrs[m];
      h.msg_namelen = sizeof(sockaddr_in);
      h.msg_iov = &iovs[iov];
      for (size_t k = i; k < end; ++k) {
        const Entry& q = queue_[k];
        if (!q.head.empty())
          iovs[iov++] = iovec{const_cast<uint8_t*>(q.head.data()), q.head.size()};
        if (!q.body.empty())
          iovs[iov++] = iovec{const_cast<uint8_t*>(q.body.data()), q.body.size()};
      }
      h.msg_iovlen = static_cast<size_t>(&iovs[iov] - static_cast<iovec*>(h.msg_iov));
      if (end - i > 1) {
        h.msg_control = controls[m].data();
        h.msg_controllen = controls[m].size();
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto seg_size = static_cast<uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &seg_size, sizeof seg_size);
      }
      msgs[m].msg_len = 0;
      first[m] = i;
      ++m;
      i = end;
    }
    first[m] = queued_;
    return m;
  };

  size_t count = build(segment);
  size_t done = 0;
  while (done < count) {
    int n = ::sendmmsg(Fd(sock_), msgs.data() + done, static_cast<unsigned>(count - done), 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    const int err = n < 0 ? errno : EIO;
    if (err == EINTR) continue;
    if (sock_.Closed()) {
      sent_ += first[done];
      return Fail(ErrClosed());
    }
    const bool was_segmented = msgs[done].msg_hdr.msg_controllen != 0;
    if (was_segmented && SegmentationRefused(err)) {
      // The kernel or the route cannot segment: from now on every datagram goes on its own.
      // What was not sent yet is sent again that way.
      sock_.SetNoSegmentation();
      const size_t from = first[done];
      sent_ += from;
      std::move(queue_ + from, queue_ + queued_, queue_);
      queued_ -= from;
      count = build(false);
      done = 0;
      continue;
    }
    sent_ += first[done];
    return Fail(SocketError("write udp " + queue_[first[done]].to.ToString(), err));
  }
  sent_ += queued_;
  return Ok();
}

}  // namespace qv
