// The relay's datagram I/O in batches: on Linux one recvmmsg takes every datagram that is
// already queued and one sendmmsg passes a batch on, so the relay spends its time on frames
// rather than on system calls; elsewhere it moves one datagram per call. One per serving
// thread; not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/udp.h"

namespace qv::devserver {

struct RelayDatagram {
  std::span<const uint8_t> data;
  Ipv4AddrPort addr;  // the sender when received, the destination when queued
};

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

class RelayIO {
 public:
  static constexpr size_t kBatch = 32;

  // sleep: how a persistently failing read waits (see ErrorPause); empty sleeps the thread.
  explicit RelayIO(std::shared_ptr<UdpSocket> sock, ErrorPause::Sleep sleep = nullptr);
  ~RelayIO();
  RelayIO(const RelayIO&) = delete;
  RelayIO& operator=(const RelayIO&) = delete;

  // Waits for at least one datagram and returns what arrived, up to kBatch. The views stay
  // valid until the next Receive. ErrClosed once the socket is closed; other read errors are
  // retried inside, paced by an ErrorPause.
  Result<std::span<const RelayDatagram>> Receive();
  // Queues a datagram to send; the bytes must stay valid until it is flushed. When the queue
  // is full it is flushed first, and the count of datagrams that could not be sent is
  // returned, as Flush does.
  size_t Queue(std::span<const uint8_t> data, const Ipv4AddrPort& to);
  // Sends what is queued. Returns how many datagrams could not be sent.
  size_t Flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::devserver
