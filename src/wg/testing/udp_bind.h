// A plain UDP Bind: one IPv4 socket, peers named by "a.b.c.d:port". The engine's messages go
// out as they are, one datagram each, with no framing. It serves the interoperability tests
// against other WireGuard implementations and the throughput benchmarks; the product uses the
// relay-framing bind instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipv4.h"
#include "base/mutex.h"
#include "base/udp.h"
#include "wg/conn.h"

namespace qv::wg {

// An IPv4 peer address. Immutable once made, so the engine may read it from any thread. The
// bind does not track which local address a datagram arrived on, so the source side is empty.
class UdpEndpoint final : public Endpoint {
 public:
  explicit UdpEndpoint(const Ipv4AddrPort& dst) : dst_(dst) {}

  const Ipv4AddrPort& Dst() const { return dst_; }

  void ClearSrc() override {}
  std::string SrcToString() const override { return {}; }
  std::string DstToString() const override { return dst_.ToString(); }
  // The four address bytes, then the port in network byte order.
  std::vector<uint8_t> DstToBytes() const override;
  IpAddr DstIp() const override;
  IpAddr SrcIp() const override { return {}; }

 private:
  Ipv4AddrPort dst_;
};

class UdpBind final : public Bind {
 public:
  // local_ip: the address the socket binds to (0.0.0.0: every address).
  explicit UdpBind(Ipv4 local_ip = {});
  ~UdpBind() override;
  UdpBind(const UdpBind&) = delete;
  UdpBind& operator=(const UdpBind&) = delete;

  Result<OpenResult> Open(uint16_t port) override;
  Result<void> Close() override;
  // SO_MARK on Linux (needs CAP_NET_ADMIN); kept and applied again on the next Open. Elsewhere
  // the mark is accepted and has no effect.
  Result<void> SetMark(uint32_t mark) override;
  Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) override;
  // "a.b.c.d:port" only; host names and IPv6 are refused.
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() const override { return kBatchSize; }

  // Datagrams taken and filled per receive call, and sent per system call where the platform
  // can send several at once.
  static const size_t kBatchSize;

 private:
  const Ipv4 local_ip_;
  mutable Mutex mu_;
  std::shared_ptr<UdpSocket> sock_ GUARDED_BY(mu_);  // null while closed
  uint32_t mark_ GUARDED_BY(mu_) = 0;
};

// Platform parts (udp_bind_linux.cc, udp_bind_windows.cc).
namespace udp_bind_internal {

// Applies a firewall mark to the socket; Ok where marks do not exist.
Result<void> ApplyMark(UdpSocket& sock, uint32_t mark);

// A receive function over sock that fills up to UdpBind::kBatchSize entries per call. It does
// not keep the socket alive: once the bind drops it, the function reports ErrClosed.
ReceiveFunc MakeReceiveFunc(const std::shared_ptr<UdpSocket>& sock);

// Sends bufs (at most kBatchSize) to one address.
Result<void> SendBatch(UdpSocket& sock, std::span<const std::span<const uint8_t>> bufs,
                       const Ipv4AddrPort& to);

// Endpoints for received datagrams, reused while the same sender keeps sending, so that a busy
// receive loop allocates nothing per packet. Bounded: a flood of new senders only replaces
// entries. Owned by one receive function; not thread-safe.
class EndpointCache {
 public:
  EndpointCache() : slots_(kSlots) {}
  const EndpointPtr& Get(const Ipv4AddrPort& from);

 private:
  static constexpr size_t kSlots = 64;  // the hash takes the top 6 bits
  std::vector<EndpointPtr> slots_;      // each holds a UdpEndpoint or nothing
};

}  // namespace udp_bind_internal

}  // namespace qv::wg
