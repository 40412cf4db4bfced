// A bound UDP port of a stack. Datagrams that arrive wait in a bounded queue of reused slots;
// when the reader falls behind, new ones are dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>

#include "base/error.h"
#include "base/ipv4.h"
#include "lwip/udp.h"
#include "netstack/netstack.h"
#include "netstack/packet_queue.h"
#include "netstack/stack.h"

namespace qv::netstack {

class UdpState final : public Endpoint {
 public:
  static constexpr size_t kQueue = 256;
  // The largest payload one IPv4 datagram carries.
  static constexpr size_t kMaxPayload = 65535 - 20 - 8;

  explicit UdpState(Stack* stack) : stack_(stack) {}

  Result<void> Bind(uint16_t port);
  Result<void> SendTo(const Ipv4AddrPort& to, std::span<const uint8_t> data);
  Result<Datagram> ReceiveFrom(std::span<uint8_t> buf, Duration timeout);
  Result<void> Close();
  Ipv4AddrPort Local() const;

  void Detach() override;  // lwIP thread

 private:
  static void OnRecv(void* arg, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* addr,
                     u16_t port);
  void Release();  // lwIP thread

  Stack* const stack_;
  struct udp_pcb* pcb_ = nullptr;  // lwIP thread only

  mutable std::mutex mu_;
  std::condition_variable cv_;  // a datagram arrived, or closed
  PacketQueue queue_{kQueue};
  bool closed_ = false;
  bool stack_closed_ = false;
  Ipv4AddrPort local_;
};

}  // namespace qv::netstack
