// Windows: WSARecvMsg and WSASendMsg move one message per call, so a batch is the first
// datagram waited for and then every one already queued, each read completing at once. The read
// that finds the queue empty stays posted and becomes the first of the next batch: no read is
// cancelled to end a batch, and Close wakes a waiting one through the socket's close event.
// Receive coalescing (UDP_RECV_MAX_COALESCED_SIZE) and send segmentation (UDP_SEND_MSG_SIZE)
// are used where the system has them.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <mswsock.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/sockaddr.h"
#include "base/text_windows.h"
#include "base/udp_batch.h"

namespace qv {

namespace {

// From the system's documented UDP socket options, which these headers lack: the segment size
// of a send (a control message of WSASendMsg), the largest coalesced receive (a socket option),
// and the segment size of a coalesced receive (a control message of WSARecvMsg). All DWORDs.
constexpr int kUdpSendMsgSize = 2;
constexpr int kUdpRecvMaxCoalescedSize = 3;
constexpr int kUdpCoalescedInfo = 3;

SOCKET Socket(const UdpSocket& s) { return static_cast<SOCKET>(s.NativeHandle()); }

Error WsaError(std::string_view op, int code) {
  return Error(std::string(op) + ": " + SystemMessage(static_cast<DWORD>(code)));
}

// Errors that are no fault of this read: an ICMP error an earlier send left on the socket, or a
// read the system cancelled because the thread that posted it exited (the next is posted anew).
bool Transient(int err) {
  return err == WSAECONNRESET || err == WSAENETRESET || err == WSAEINTR ||
         err == WSA_OPERATION_ABORTED;
}

// What a system or route that cannot segment answers a segmented send with.
bool SegmentationRefused(int err) {
  return err == WSAEINVAL || err == WSAEMSGSIZE || err == WSAENOPROTOOPT || err == WSAEOPNOTSUPP;
}

constexpr size_t kPage = 4096;
// Each buffer holds the largest coalesced run. The block is committed but touched only where
// data lands, so a plain datagram costs the system a page or so of memory, not the whole slot.
constexpr size_t kSlot = (kMaxUdpPayload + kPage - 1) / kPage * kPage;

}  // namespace

struct UdpReceiver::Impl {
  std::shared_ptr<UdpSocket> sock;
  SOCKET s = INVALID_SOCKET;
  size_t batch = 1;
  bool coalescing = false;
  // Set when the socket cannot be read this way at all; every Receive returns it.
  std::optional<Error> broken;
  LPFN_WSARECVMSG recv_msg = nullptr;
  HANDLE done = nullptr;     // manual reset; the posted read completes into it
  uint8_t* block = nullptr;  // batch * kSlot bytes, reserved for good, committed while in use
  bool committed = false;
  std::unique_ptr<UdpDatagram[]> got;

  // The one read in flight. Until it completes the system may write into its slot, its
  // sender's address and its control buffer, so none of them moves or goes away before.
  bool posted = false;
  size_t slot = 0;  // the slot the posted read fills; the next batch starts there
  WSAOVERLAPPED ov{};
  WSAMSG msg{};
  WSABUF buf{};
  sockaddr_in from{};
  alignas(WSACMSGHDR) std::array<uint8_t, 64> control{};

  ~Impl() {
    if (posted) {
      // A socket is a file handle to the system.
      CancelIoEx(reinterpret_cast<HANDLE>(s), &ov);  // NOLINT(performance-no-int-to-ptr)
      DWORD n = 0;
      DWORD flags = 0;
      WSAGetOverlappedResult(s, &ov, &n, TRUE, &flags);
    }
    if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
    if (done != nullptr) CloseHandle(done);
  }

  // Starts a read into the current slot: 0 once posted (done or pending), else the error of a
  // read that failed at once.
  int Post() {
    ResetEvent(done);
    ov = WSAOVERLAPPED{};
    ov.hEvent = done;
    from = sockaddr_in{};
    buf = WSABUF{static_cast<ULONG>(kSlot), reinterpret_cast<CHAR*>(block + slot * kSlot)};
    msg = WSAMSG{};
    msg.name = reinterpret_cast<sockaddr*>(&from);
    msg.namelen = sizeof from;
    msg.lpBuffers = &buf;
    msg.dwBufferCount = 1;
    if (coalescing) {
      // Zeroed, so that a control message the system did not write reads as none.
      control.fill(0);
      msg.Control =
          WSABUF{static_cast<ULONG>(control.size()), reinterpret_cast<CHAR*>(control.data())};
    }
    if (recv_msg(s, &msg, nullptr, &ov, nullptr) == 0) {
      posted = true;
      return 0;
    }
    const int err = WSAGetLastError();
    if (err == WSA_IO_PENDING) {
      posted = true;
      return 0;
    }
    return err;
  }

  // The segment size of a coalesced run just received, or 0 for a plain datagram.
  size_t Segment(size_t size) {
    if (!coalescing || msg.Control.len > control.size()) return 0;
    size_t segment = 0;
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_len < WSA_CMSG_LEN(sizeof(DWORD))) break;
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == kUdpCoalescedInfo) {
        DWORD value = 0;
        std::memcpy(&value, WSA_CMSG_DATA(c), sizeof value);
        segment = value;
      }
    }
    return segment < size ? segment : 0;
  }
};

UdpReceiver::UdpReceiver(std::shared_ptr<UdpSocket> sock, size_t batch)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.batch = std::max<size_t>(batch, 1);
  s.s = Socket(*sock);
  s.sock = std::move(sock);
  s.got = std::make_unique<UdpDatagram[]>(s.batch);
  GUID id = WSAID_WSARECVMSG;
  DWORD bytes = 0;
  if (WSAIoctl(s.s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &s.recv_msg,
               sizeof s.recv_msg, &bytes, nullptr, nullptr) != 0) {
    s.broken = WsaError("read udp: find WSARecvMsg", WSAGetLastError());
    return;
  }
  s.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  s.block =
      static_cast<uint8_t*>(VirtualAlloc(nullptr, s.batch * kSlot, MEM_RESERVE, PAGE_NOACCESS));
  if (s.done == nullptr || s.block == nullptr) {
    s.broken = WsaError("read udp", static_cast<int>(GetLastError()));
    return;
  }
  const DWORD max = kMaxUdpPayload;
  s.coalescing = setsockopt(s.s, IPPROTO_UDP, kUdpRecvMaxCoalescedSize,
                            reinterpret_cast<const char*>(&max), sizeof max) == 0;
}

UdpReceiver::~UdpReceiver() = default;

bool UdpReceiver::Coalescing() const { return impl_->coalescing; }

void UdpReceiver::Release() {
  Impl& s = *impl_;
  if (!s.committed) return;
  // Every slot but the one a posted read may still write into goes back to the system; the
  // posted read and the datagram it may already hold stay.
  auto decommit = [&](size_t from, size_t to) {
    if (to > from) VirtualFree(s.block + from * kSlot, (to - from) * kSlot, MEM_DECOMMIT);
  };
  if (s.posted) {
    decommit(0, s.slot);
    decommit(s.slot + 1, s.batch);
  } else {
    decommit(0, s.batch);
  }
  s.committed = false;  // committed again by the next Receive
}

Result<std::span<const UdpDatagram>> UdpReceiver::Receive() { return Receive(-1); }

Result<std::span<const UdpDatagram>> UdpReceiver::Receive(int timeout_ms) {
  Impl& s = *impl_;
  if (s.sock->Closed()) return Fail(ErrClosed());
  if (s.broken) return Fail(*s.broken);
  if (!s.committed) {
    // Pages already committed (the posted read's slot) keep their contents.
    if (VirtualAlloc(s.block, s.batch * kSlot, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
      return Fail(WsaError("read udp", static_cast<int>(GetLastError())));
    }
    s.committed = true;
  }
  const ULONGLONG deadline =
      timeout_ms >= 0 ? GetTickCount64() + static_cast<ULONGLONG>(timeout_ms) : 0;
  const HANDLE waits[2] = {s.done, static_cast<HANDLE>(s.sock->CloseEvent())};
  size_t count = 0;
  for (;;) {
    if (s.sock->Closed()) return Fail(ErrClosed());
    if (!s.posted) {
      if (count == s.batch) break;
      if (const int err = s.Post(); err != 0) {
        // A datagram cut to the slot (larger than any UDP payload: never one of ours) is
        // dropped, as a read that failed for an earlier send's sake is retried.
        if (Transient(err) || err == WSAEMSGSIZE) continue;
        if (s.sock->Closed()) return Fail(ErrClosed());
        return Fail(SocketError("read udp", err));
      }
    }
    DWORD n = 0;
    DWORD flags = 0;
    if (!WSAGetOverlappedResult(s.s, &s.ov, &n, FALSE, &flags)) {
      const int err = WSAGetLastError();
      if (err == WSA_IO_INCOMPLETE) {
        // The queue is empty. What is taken goes back now, the read staying posted for the
        // next batch; with nothing taken yet, wait for the read or for Close.
        if (count > 0) break;
        DWORD wait = INFINITE;
        if (timeout_ms >= 0) {
          const ULONGLONG now = GetTickCount64();
          if (now >= deadline) break;
          wait = static_cast<DWORD>(deadline - now);
        }
        const DWORD r = WaitForMultipleObjects(2, waits, FALSE, wait);
        if (r == WAIT_FAILED) return Fail(WsaError("read udp", static_cast<int>(GetLastError())));
        continue;
      }
      s.posted = false;
      if (s.sock->Closed()) return Fail(ErrClosed());
      if (Transient(err) || err == WSAEMSGSIZE) continue;
      return Fail(SocketError("read udp", err));
    }
    s.posted = false;
    // Dropped: a datagram without its sender, one cut short, and a run whose segment size did
    // not fit the control buffer, which could not be split.
    flags |= s.msg.dwFlags;
    if (s.from.sin_family != AF_INET || (flags & MSG_TRUNC) != 0 ||
        (s.coalescing && (flags & MSG_CTRUNC) != 0)) {
      continue;
    }
    s.got[count++] = UdpDatagram{{s.block + s.slot * kSlot, n}, FromSockaddr(s.from), s.Segment(n)};
    s.slot = (s.slot + 1) % s.batch;
  }
  return std::span<const UdpDatagram>(s.got.get(), count);
}

Result<void> UdpSender::SendQueued() {
  sent_ = 0;
  if (queued_ == 0) return Ok();
  const SOCKET s = Socket(sock_);
  std::array<WSABUF, 2 * kMaxSegments> bufs;
  alignas(WSACMSGHDR) std::array<uint8_t, WSA_CMSG_SPACE(sizeof(DWORD))> control{};
  for (size_t i = 0; i < queued_;) {
    if (sock_.Closed()) return Fail(ErrClosed());
    const Entry& e = queue_[i];
    const size_t size = e.Size();
    const size_t end = RunEnd(i, !sock_.NoSegmentation());
    DWORD nbufs = 0;
    for (size_t k = i; k < end; ++k) {
      for (std::span<const uint8_t> part : {queue_[k].head, queue_[k].body}) {
        if (part.empty()) continue;
        bufs[nbufs++] = WSABUF{static_cast<ULONG>(part.size()),
                               reinterpret_cast<CHAR*>(const_cast<uint8_t*>(part.data()))};
      }
    }
    if (nbufs == 0) bufs[nbufs++] = WSABUF{0, nullptr};  // an empty datagram
    sockaddr_in to = ToSockaddr(e.to);
    WSAMSG msg{};
    msg.name = reinterpret_cast<sockaddr*>(&to);
    msg.namelen = sizeof to;
    msg.lpBuffers = bufs.data();
    msg.dwBufferCount = nbufs;
    if (end - i > 1) {
      control.fill(0);
      msg.Control =
          WSABUF{static_cast<ULONG>(control.size()), reinterpret_cast<CHAR*>(control.data())};
      WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg);
      c->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
      c->cmsg_level = IPPROTO_UDP;
      c->cmsg_type = kUdpSendMsgSize;
      const auto segment = static_cast<DWORD>(size);
      std::memcpy(WSA_CMSG_DATA(c), &segment, sizeof segment);
    }
    DWORD sent = 0;
    if (WSASendMsg(s, &msg, 0, &sent, nullptr, nullptr) != 0) {
      const int err = WSAGetLastError();
      if (sock_.Closed()) return Fail(ErrClosed());
      if (err == WSAEINTR) continue;
      if (end - i > 1 && SegmentationRefused(err)) {
        // The system or the route cannot segment: from now on every datagram goes on its own,
        // starting with this run, none of which left.
        sock_.SetNoSegmentation();
        continue;
      }
      return Fail(SocketError("write udp " + e.to.ToString(), err));
    }
    i = end;
    sent_ = i;
  }
  return Ok();
}

}  // namespace qv
