// A loopback UDP socket for tests that collects every datagram it receives on a thread of its
// own, so a test can wait for the next one with a time limit instead of blocking for ever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/ipv4.h"
#include "base/udp.h"

namespace qv::testutil {

struct Datagram {
  std::vector<uint8_t> data;
  Ipv4AddrPort from;
};

class UdpCollector {
 public:
  // Bound to 127.0.0.1 on a port the system chooses; aborts the test binary if it cannot be.
  UdpCollector();
  ~UdpCollector();
  UdpCollector(const UdpCollector&) = delete;
  UdpCollector& operator=(const UdpCollector&) = delete;

  const Ipv4AddrPort& Addr() const { return addr_; }
  UdpSocket& Socket() { return *sock_; }
  void SendTo(std::span<const uint8_t> data, const Ipv4AddrPort& to);

  // The next datagram, waiting up to timeout.
  std::optional<Datagram> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when nothing arrives within d.
  bool QuietFor(std::chrono::milliseconds d);

 private:
  void Loop();

  std::shared_ptr<UdpSocket> sock_;
  Ipv4AddrPort addr_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Datagram> queue_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace qv::testutil
