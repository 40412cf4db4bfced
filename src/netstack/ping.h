// ICMP echo from a stack: one raw control block per stack (made on the first ping), replies
// matched to their waiting caller by identifier, sequence number and source.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "lwip/raw.h"
#include "netstack/netstack.h"
#include "netstack/stack.h"

namespace qv::netstack {

class Pinger final : public Endpoint {
 public:
  // Echo payload bytes after the 8-byte ICMP header, as the common ping tools send.
  static constexpr size_t kPayload = 56;
  // Pings waiting for replies at once; each is a blocked caller of this process.
  static constexpr size_t kMaxInFlight = 1024;

  explicit Pinger(Stack* stack) : stack_(stack) {}

  Result<Duration> Ping(Ipv4 to, Duration timeout);
  void Detach() override;

 private:
  struct Waiter {
    Ipv4 to;
    uint16_t seq = 0;                              // lwIP thread
    std::chrono::steady_clock::time_point sent{};  // lwIP thread
    // Guarded by the Pinger's mu_, which a nested struct cannot name to the analysis.
    bool done = false;
    Duration rtt{};
  };
  Result<void> Send(const std::shared_ptr<Waiter>& w);  // lwIP thread
  void Forget(const Waiter* w);                         // lwIP thread
  static u8_t OnRecv(void* arg, struct raw_pcb* pcb, struct pbuf* p, const ip_addr_t* addr);

  Stack* const stack_;

  // lwIP thread only.
  struct raw_pcb* pcb_ = nullptr;
  uint16_t id_ = 0;
  uint16_t next_seq_ = 0;
  std::vector<std::shared_ptr<Waiter>> waiters_;

  std::mutex mu_;
  std::condition_variable cv_;  // a waiter is done, or closed_
  bool closed_ = false;
};

}  // namespace qv::netstack
