#include "wg/testing/udp_bind.h"

#include <cstring>
#include <utility>

namespace qv::wg {

namespace {

// Large socket buffers let a burst of a few thousand datagrams wait for the receive task
// instead of being dropped; the engine's throughput depends on it.
constexpr int kSocketBufferBytes = 4 << 20;

}  // namespace

std::vector<uint8_t> UdpEndpoint::DstToBytes() const {
  return {dst_.ip.b[0],      dst_.ip.b[1], dst_.ip.b[2], dst_.ip.b[3], uint8_t(dst_.port >> 8),
          uint8_t(dst_.port)};
}

IpAddr UdpEndpoint::DstIp() const {
  IpAddr a;
  std::memcpy(a.bytes, dst_.ip.b.data(), 4);
  return a;
}

UdpBind::UdpBind(Ipv4 local_ip) : local_ip_(local_ip) {}

UdpBind::~UdpBind() { (void)Close(); }

Result<OpenResult> UdpBind::Open(uint16_t port) {
  MutexLock lock(mu_);
  if (sock_) return Fail(ErrBindAlreadyOpen());
  auto sock = UdpSocket::Open(Ipv4AddrPort{local_ip_, port});
  if (!sock) return Fail(sock.error());
  (*sock)->SetBufferSizes(kSocketBufferBytes);
  if (mark_ != 0) {
    if (auto r = udp_bind_internal::ApplyMark(**sock, mark_); !r) return Fail(r.error());
  }
  auto local = (*sock)->LocalAddr();
  if (!local) return Fail(local.error());
  sock_ = *sock;
  OpenResult out;
  out.port = local->port;
  out.fns.push_back(udp_bind_internal::MakeReceiveFunc(sock_));
  return out;
}

Result<void> UdpBind::Close() {
  std::shared_ptr<UdpSocket> sock;
  {
    MutexLock lock(mu_);
    sock = std::exchange(sock_, nullptr);
  }
  // The receive functions hold their own reference; closing wakes them and they return
  // ErrClosed from then on.
  if (sock) return sock->Close();
  return Ok();
}

Result<void> UdpBind::SetMark(uint32_t mark) {
  std::shared_ptr<UdpSocket> sock;
  {
    MutexLock lock(mu_);
    mark_ = mark;
    sock = sock_;
  }
  if (!sock) return Ok();
  return udp_bind_internal::ApplyMark(*sock, mark);
}

Result<void> UdpBind::Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) {
  const auto* dst = dynamic_cast<const UdpEndpoint*>(ep.get());
  if (dst == nullptr) return Fail(ErrWrongEndpointType());
  std::shared_ptr<UdpSocket> sock;
  {
    MutexLock lock(mu_);
    sock = sock_;
  }
  if (!sock) return Fail(ErrClosed());
  return udp_bind_internal::SendBatch(*sock, bufs, dst->Dst());
}

Result<EndpointPtr> UdpBind::ParseEndpoint(std::string_view text) {
  auto ap = Ipv4AddrPort::Parse(text);
  if (!ap) return Fail("invalid endpoint " + Quote(text) + ": want a.b.c.d:port");
  return std::make_shared<UdpEndpoint>(*ap);
}

namespace udp_bind_internal {

const EndpointPtr& EndpointCache::Get(const Ipv4AddrPort& from) {
  // Fibonacci hashing spreads senders that share a port (the usual 51820) over the slots.
  uint64_t key = (uint64_t{from.ip.ToU32()} << 16) | from.port;
  EndpointPtr& slot = slots_[(key * 0x9E3779B97F4A7C15ull) >> 58];
  // Only this cache fills the slots, and only with UdpEndpoints.
  if (!slot || static_cast<const UdpEndpoint*>(slot.get())->Dst() != from) {
    slot = std::make_shared<UdpEndpoint>(from);
  }
  return slot;
}

}  // namespace udp_bind_internal

}  // namespace qv::wg
