#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>

#include "base/sockaddr.h"
#include "base/udp.h"
#include "base/winsock_windows.h"

namespace qv {

namespace {

// UDP_SEND_MSG_SIZE from the system's documented socket options, which these headers lack.
constexpr int kUdpSendMsgSize = 2;

Error WsaError(std::string_view op, int code) {
  char* msg = nullptr;
  FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPSTR>(&msg), 0, nullptr);
  std::string text(op);
  text.append(": ");
  if (msg != nullptr) {
    std::string m(msg);
    LocalFree(msg);
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) m.pop_back();
    text.append(m);
  } else {
    text.append("winsock error " + std::to_string(code));
  }
  return Error(std::move(text));
}

}  // namespace

const Error& ErrSocketGone() {
  static const Error kErr = Error::Sentinel("socket gone");
  return kErr;
}

bool SocketGoneCode(int code) {
  // The handle is no longer this socket, the socket was shut down under its owner, or the
  // network subsystem or the interface it depends on failed.
  return code == WSAENOTSOCK || code == WSAEBADF || code == WSA_INVALID_HANDLE ||
         code == WSAESHUTDOWN || code == WSAENETDOWN;
}

Error SocketError(std::string_view op, int code) {
  Error e = WsaError(op, code);
  return SocketGoneCode(code) ? Error::WithCause(e.Text(), ErrSocketGone()) : e;
}

namespace {

// The event this thread's reads complete into: one per thread, so that readers sharing a
// socket never take each other's completions.
HANDLE ThreadReadEvent() {
  thread_local struct Event {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() {
      if (h != nullptr) CloseHandle(h);
    }
  } event;
  return event.h;
}

}  // namespace

Result<std::shared_ptr<UdpSocket>> UdpSocket::Open(const Ipv4AddrPort& local) {
  StartWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return Fail(WsaError("socket", WSAGetLastError()));
  // Without this an ICMP port-unreachable from an earlier send makes the next recvfrom fail.
  BOOL off = FALSE;
  DWORD ret = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
  sockaddr_in sa = ToSockaddr(local);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = WSAGetLastError();
    closesocket(s);
    return Fail(WsaError("listen udp4 " + local.ToString(), err));
  }
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake == nullptr) {
    int err = static_cast<int>(GetLastError());
    closesocket(s);
    return Fail(WsaError("listen udp4 " + local.ToString(), err));
  }
  std::shared_ptr<UdpSocket> sock(new UdpSocket(static_cast<intptr_t>(s), wake));
  // A system without send segmentation may not refuse the size a batched send passes along
  // with its datagrams, but ignore it and send the whole run as one datagram (Wine does). The
  // option itself is refused there, so a socket whose system cannot report it never segments.
  DWORD segment = 0;
  int len = sizeof segment;
  if (::getsockopt(s, IPPROTO_UDP, kUdpSendMsgSize, reinterpret_cast<char*>(&segment), &len) != 0) {
    sock->SetNoSegmentation();
  }
  return sock;
}

UdpSocket::~UdpSocket() {
  closesocket(static_cast<SOCKET>(fd_));
  CloseHandle(wake_);
}

Result<Ipv4AddrPort> UdpSocket::LocalAddr() const {
  if (Closed()) return Fail(ErrClosed());
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::getsockname(static_cast<SOCKET>(fd_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Fail(WsaError("getsockname", WSAGetLastError()));
  }
  return FromSockaddr(sa);
}

Result<void> UdpSocket::SendTo(std::span<const uint8_t> head, std::span<const uint8_t> body,
                               const Ipv4AddrPort& to) {
  if (Closed()) return Fail(ErrClosed());
  sockaddr_in sa = ToSockaddr(to);
  WSABUF bufs[2] = {
      {static_cast<ULONG>(head.size()), reinterpret_cast<CHAR*>(const_cast<uint8_t*>(head.data()))},
      {static_cast<ULONG>(body.size()),
       reinterpret_cast<CHAR*>(const_cast<uint8_t*>(body.data()))}};
  DWORD sent = 0;
  if (WSASendTo(static_cast<SOCKET>(fd_), bufs, 2, &sent, 0, reinterpret_cast<sockaddr*>(&sa),
                sizeof sa, nullptr, nullptr) != 0) {
    if (Closed()) return Fail(ErrClosed());
    return Fail(SocketError("write udp " + to.ToString(), WSAGetLastError()));
  }
  return Ok();
}

Result<size_t> UdpSocket::RecvFrom(std::span<uint8_t> buf, Ipv4AddrPort& from) {
  HANDLE done = ThreadReadEvent();
  if (done == nullptr) return Fail(WsaError("read udp", static_cast<int>(GetLastError())));
  const auto s = static_cast<SOCKET>(fd_);
  for (;;) {
    if (Closed()) return Fail(ErrClosed());
    sockaddr_in sa{};
    INT len = sizeof sa;
    WSABUF wbuf{static_cast<ULONG>(buf.size()), reinterpret_cast<CHAR*>(buf.data())};
    DWORD got = 0;
    DWORD flags = 0;
    WSAOVERLAPPED ov{};
    ov.hEvent = done;
    ResetEvent(done);
    int err = 0;
    if (WSARecvFrom(s, &wbuf, 1, &got, &flags, reinterpret_cast<sockaddr*>(&sa), &len, &ov,
                    nullptr) != 0) {
      err = WSAGetLastError();
      if (err == WSA_IO_PENDING) {
        // Close() sets wake_ (and leaves it set, so a read that starts after it returns at
        // once). The read is then cancelled and still waited for, since until it completes
        // the system may write into buf, sa and len.
        HANDLE events[2] = {done, wake_};
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
          // A socket is a file handle to the system.
          CancelIoEx(reinterpret_cast<HANDLE>(s), &ov);  // NOLINT(performance-no-int-to-ptr)
        }
        err = WSAGetOverlappedResult(s, &ov, &got, TRUE, &flags) ? 0 : WSAGetLastError();
      }
    }
    if (Closed()) return Fail(ErrClosed());
    if (err != 0) {
      if (err == WSAEMSGSIZE) {  // datagram cut to the buffer, as on POSIX
        from = FromSockaddr(sa);
        return buf.size();
      }
      if (err == WSAECONNRESET || err == WSAEINTR || err == WSA_OPERATION_ABORTED) continue;
      return Fail(SocketError("read udp", err));
    }
    from = FromSockaddr(sa);
    return static_cast<size_t>(got);
  }
}

Result<void> UdpSocket::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return Ok();
  // The handle stays open until the destructor: released now, its value could be given to
  // another socket or file while a thread is still inside a call on this one, and that call
  // would then read or send through it.
  SetEvent(wake_);
  return Ok();
}

void UdpSocket::SetBufferSizes(int bytes) {
  setsockopt(static_cast<SOCKET>(fd_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
             sizeof bytes);
  setsockopt(static_cast<SOCKET>(fd_), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
             sizeof bytes);
}

}  // namespace qv
