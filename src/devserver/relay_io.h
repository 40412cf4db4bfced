// The relay's datagram I/O, over the batched receiver and sender: one call takes every datagram
// that is already queued, with a flow's datagrams handed over as one coalesced run where the
// kernel coalesces them, and one flush sends what a batch passes on, runs of equal-sized frames
// to one node as one segmented send. A read that keeps failing is paced rather than retried at
// full speed, and every datagram that cannot be sent is counted, however the sender grouped it.
// One per serving thread; not thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/udp.h"
#include "base/udp_batch.h"

namespace qv::devserver {

// Paces a receive loop whose reads keep failing. A failure or two in a row pass at once (one
// read takes the ICMP error an earlier send left on the socket), but from the third in a row
// each failure waits, kFirst at first and twice as long each time up to kMost, so a socket
// that fails for good does not spin a core. A success starts over.
class ErrorPause {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  static constexpr int kFreeFailures = 2;
  static constexpr std::chrono::milliseconds kFirst{1};
  static constexpr std::chrono::milliseconds kMost{200};

  // sleep: how to wait; empty means the calling thread sleeps.
  explicit ErrorPause(Sleep sleep = nullptr);
  void Failed();
  void Succeeded() { failures_ = 0; }

 private:
  Sleep sleep_;
  int failures_ = 0;
};

class RelayIo {
 public:
  // Entries per receive; each may be a coalesced run of many frames.
  static constexpr size_t kBatch = 32;
  // Datagrams queued before Queue flushes by itself.
  static constexpr size_t kQueue = UdpSender::kCapacity;

  // sleep: how a persistently failing read waits (see ErrorPause); empty sleeps the thread.
  explicit RelayIo(std::shared_ptr<UdpSocket> sock, ErrorPause::Sleep sleep = nullptr);
  RelayIo(const RelayIo&) = delete;
  RelayIo& operator=(const RelayIo&) = delete;

  // Waits for at least one datagram and returns what arrived, up to kBatch entries (split a
  // coalesced one with UdpDatagram::ForEach). The views stay valid until the next Receive, so
  // flush what points into them first. ErrClosed once the socket is closed; other read errors
  // are retried inside, paced by an ErrorPause.
  Result<std::span<const UdpDatagram>> Receive();
  // Queues a datagram to send; the bytes must stay valid until it is flushed. When the queue
  // is full it is flushed first, and the count of datagrams that could not be sent is
  // returned, as Flush does.
  size_t Queue(std::span<const uint8_t> data, const Ipv4AddrPort& to);
  // Sends what is queued, in order. A datagram that cannot be sent is skipped and the rest
  // still go; returns how many could not be sent.
  size_t Flush();
  // Whether the next Queue would flush first.
  bool Full() const { return queued_ == kQueue; }

 private:
  struct Pending {
    std::span<const uint8_t> data;
    Ipv4AddrPort to;
  };

  std::shared_ptr<UdpSocket> sock_;
  ErrorPause pause_;
  UdpReceiver in_;
  UdpSender out_;
  std::array<Pending, kQueue> pending_{};
  size_t queued_ = 0;
};

}  // namespace qv::devserver
