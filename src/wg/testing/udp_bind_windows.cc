// Windows: one datagram per system call.
#include "wg/testing/udp_bind.h"

namespace qv::wg {

const size_t UdpBind::kBatchSize = 1;

namespace udp_bind_internal {

namespace {

// Per receive function: the sender cache.
struct RecvState {
  // Weak, so that a closed socket is released as soon as no call is inside it.
  std::weak_ptr<UdpSocket> sock;
  EndpointCache cache;
};

}  // namespace

Result<void> ApplyMark(UdpSocket& /*sock*/, uint32_t /*mark*/) { return Ok(); }

ReceiveFunc MakeReceiveFunc(const std::shared_ptr<UdpSocket>& sock) {
  auto st = std::make_shared<RecvState>();
  st->sock = sock;
  return [st](std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
              std::span<EndpointPtr> eps) -> Result<size_t> {
    if (packets.empty() || sizes.empty() || eps.empty()) return size_t{0};
    std::shared_ptr<UdpSocket> sock = st->sock.lock();
    if (!sock) return Fail(ErrClosed());
    Ipv4AddrPort from;
    auto n = sock->RecvFrom(packets[0], from);
    if (!n) return Fail(n.error());
    sizes[0] = *n;
    eps[0] = st->cache.Get(from);
    return size_t{1};
  };
}

Result<void> SendBatch(UdpSocket& sock, std::span<const std::span<const uint8_t>> bufs,
                       const Ipv4AddrPort& to) {
  for (const auto& b : bufs) {
    if (auto r = sock.SendTo(b, to); !r) return r;
  }
  return Ok();
}

}  // namespace udp_bind_internal

}  // namespace qv::wg
