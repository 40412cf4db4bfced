// Batched datagram I/O on a UdpSocket, for the paths that carry traffic (the client's bind and
// the relay). A receiver takes every datagram already queued with one system call and, where
// the kernel coalesces a flow's datagrams (UDP_GRO on Linux, receive coalescing on Windows),
// hands each coalesced run over as one entry. A sender gathers datagrams and sends them with one
// system call, each run of equal-sized datagrams to one address as one segmented send
// (UDP_SEGMENT on Linux, send segmentation on Windows) where the socket allows it.
//
// On the wire nothing changes: a coalesced run is still separate datagrams, each with its own
// headers, and a segmented send leaves as separate datagrams. A kernel that refuses an offload
// makes the socket fall back for good, without losing the datagrams of the refused call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/udp.h"

namespace qv {

// One received datagram, or a coalesced run of datagrams from one sender: with segment > 0,
// data holds consecutive datagrams of segment bytes each, the last possibly shorter.
struct UdpDatagram {
  std::span<uint8_t> data;
  Ipv4AddrPort from;
  size_t segment = 0;

  // The datagrams of this entry, one by one.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    if (segment == 0 || segment >= data.size()) {
      fn(data);
      return;
    }
    for (size_t at = 0; at < data.size(); at += segment) {
      fn(data.subspan(at, std::min(segment, data.size() - at)));
    }
  }
};

// The largest UDP payload over IPv4, and so the largest coalesced run.
inline constexpr size_t kMaxUdpPayload = 65507;
// Datagrams in one segmented send; the kernel's limit.
inline constexpr size_t kMaxSegments = 64;

// Receives batches. One per receiving thread; not thread-safe.
class UdpReceiver {
 public:
  // Up to batch entries per Receive (at least 1). Asks the socket for receive coalescing; a
  // kernel that has none gives plain datagrams.
  UdpReceiver(std::shared_ptr<UdpSocket> sock, size_t batch);
  ~UdpReceiver();
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  // Waits for at least one datagram and returns what is queued, up to the batch size. The
  // entries point into the receiver's own buffers and stay valid until the next Receive or
  // Release. ErrClosed once the socket is closed. Interrupted calls and the ICMP errors an
  // earlier send leaves on the socket are retried inside; other errors are returned.
  Result<std::span<const UdpDatagram>> Receive();
  // Like Receive, but returns an empty batch when nothing arrived within timeout_ms.
  Result<std::span<const UdpDatagram>> Receive(int timeout_ms);
  // Gives the memory of the buffers back to the system; the next Receive takes it again.
  void Release();
  // Whether the socket coalesces received datagrams.
  bool Coalescing() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Gathers datagrams and sends them in one go. Holds no memory of its own beyond its fixed
// queue, so one is made on the stack for every batch a thread sends; not thread-safe.
class UdpSender {
 public:
  // Datagrams queued per flush; more are sent in several system calls.
  static constexpr size_t kCapacity = 64;

  // The socket must outlive the sender.
  explicit UdpSender(UdpSocket& sock) : sock_(sock) {}
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  // Queues one datagram made of head followed by body (either may be empty); the bytes must
  // stay valid until the flush. Flushes first when full; a failure of that flush is kept, and
  // the next Flush returns it and sends nothing more.
  void Queue(std::span<const uint8_t> head, std::span<const uint8_t> body, const Ipv4AddrPort& to);
  // Sends what is queued, in order. Consecutive datagrams to one address, all of one size but
  // the last, which may be shorter, go as one segmented send where the socket allows. Stops at
  // the first datagram that cannot be sent and returns its error (the rest are dropped);
  // ErrClosed once the socket is closed.
  Result<void> Flush();
  size_t Queued() const { return queued_; }
  // After a Flush: how many of its datagrams went out, in queue order, before the one that
  // failed (all of them when it succeeded), so a caller can skip the failed one and send the
  // rest again. Counts only what the last flush was given: 0 when it returned the failure of
  // a flush that Queue made by itself.
  size_t Sent() const { return sent_; }

 private:
  struct Entry {
    std::span<const uint8_t> head, body;
    Ipv4AddrPort to;
    size_t Size() const { return head.size() + body.size(); }
  };
  // The end of the run that starts at queue_[i]: with segment, the datagrams after it to the
  // same address, each no larger than the first, the last possibly shorter, within the
  // kernel's segment count and payload size; without, i + 1.
  size_t RunEnd(size_t i, bool segment) const;
  // Sends queue_[0, queued_), platform by platform, and sets sent_.
  Result<void> SendQueued();

  UdpSocket& sock_;
  Entry queue_[kCapacity];
  size_t queued_ = 0;
  size_t sent_ = 0;
  std::optional<Error> failed_;
};

}  // namespace qv
