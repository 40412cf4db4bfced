// One IPv4 UDP socket. Close() makes every blocked and later call return ErrClosed(); a read
// blocked in another thread is woken. The descriptor itself is released by the destructor, so
// owners share the socket through a shared_ptr and a thread that is still inside a call keeps it
// alive: a closed socket's number is never reused under a reader's feet.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/ipv4.h"

namespace qv {

// What a read or write reports, through Is, when the socket itself is gone: the system closed
// or shut it down, or the network it was bound over went away. No retry on this socket helps;
// its owner needs a new one. Full buffers, unreachable addresses and refusals are not this.
const Error& ErrSocketGone();
// Whether the system's error code of a socket read or write (errno on POSIX, a WSA code on
// Windows) means the socket is gone.
bool SocketGoneCode(int code);
// The error of a failed socket read or write: "<op>: <the system's text>", which Is
// ErrSocketGone() when SocketGoneCode(code).
Error SocketError(std::string_view op, int code);

class UdpSocket {
 public:
  // Bound to local (0.0.0.0 and port 0 let the system choose).
  static Result<std::shared_ptr<UdpSocket>> Open(const Ipv4AddrPort& local);

  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The bound address and port.
  Result<Ipv4AddrPort> LocalAddr() const;

  // One datagram made of head followed by body (either may be empty), sent without copying them
  // together.
  Result<void> SendTo(std::span<const uint8_t> head, std::span<const uint8_t> body,
                      const Ipv4AddrPort& to);
  Result<void> SendTo(std::span<const uint8_t> data, const Ipv4AddrPort& to) {
    return SendTo(data, {}, to);
  }

  // Waits for one datagram; copies at most buf.size() bytes of it into buf and returns its
  // length (a longer datagram is cut). from receives the sender.
  Result<size_t> RecvFrom(std::span<uint8_t> buf, Ipv4AddrPort& from);

  // Idempotent; thread-safe.
  Result<void> Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // Set once the kernel refused a segmented send on this socket; batched senders then send
  // each datagram on its own from then on.
  bool NoSegmentation() const { return no_segmentation_.load(std::memory_order_relaxed); }
  void SetNoSegmentation() { no_segmentation_.store(true, std::memory_order_relaxed); }

  // Socket buffer sizes, a hint for high-rate users; failures are ignored.
  void SetBufferSizes(int bytes);

  // The descriptor (a SOCKET on Windows), for platform calls this class does not wrap
  // (batched I/O, socket options). It stays valid until the destructor, also after Close().
  intptr_t NativeHandle() const { return fd_; }
  // Windows: the event (a HANDLE) Close() sets and leaves set, for platform code that waits on
  // reads of its own and must wake as a blocked RecvFrom does; nullptr on POSIX.
  void* CloseEvent() const { return wake_; }

 private:
  UdpSocket(intptr_t fd, void* wake) : fd_(fd), wake_(wake) {}
  intptr_t fd_;
  // Windows: an event (a HANDLE) Close() sets, which every read waits on besides its own
  // completion (Winsock has no shutdown that wakes a blocked read); unused on POSIX.
  void* wake_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> no_segmentation_{false};
};

}  // namespace qv
