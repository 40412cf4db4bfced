/*
 * Carries UDP datagrams between callers and one lwIP control block. Bind, SendTo and Close pass
 * their lwIP work to stack_->Run, since pcb_ belongs to the lwIP thread, and the first two bring
 * the outcome back in a captured Result. Arriving datagrams go the other way: OnRecv copies them
 * into queue_ under mu_, and ReceiveFrom takes out one per call. Bind must succeed before SendTo
 * can work, because a null pcb_ is reported as closed.
 */
#include "netstack/udp.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "lwip/pbuf.h"

namespace qv::netstack {

Result<void> UdpState::Bind(uint16_t port) {
  if (stack_->IsClosed()) return Fail(ErrClosed());
  const std::string what = "listen udp " + Ipv4AddrPort{stack_->Addr(), port}.ToString();
  Result<void> r = Ok();
  const bool ran = stack_->Run([&] {
    struct udp_pcb* pcb = udp_new();
    if (pcb == nullptr) {
      r = Fail(LwipError(what, ERR_MEM));
      return;
    }
    udp_bind_netif(pcb, stack_->LwipNetif());
    const ip4_addr_t local = stack_->LwipAddr();
    const err_t err = udp_bind(pcb, &local, port);
    if (err != ERR_OK) {
      udp_remove(pcb);
      r = Fail(LwipError(what, err));
      return;
    }
    pcb_ = pcb;
    udp_recv(pcb, &UdpState::OnRecv, this);
    {
      std::lock_guard lock(mu_);
      // Read back from the control block, not from the argument: with port 0 lwIP picks a free
      // port, and Local must report that one.
      local_ = Ipv4AddrPort{stack_->Addr(), pcb->local_port};
    }
    stack_->Register(shared_from_this());
  });
  if (!ran) return Fail(ErrClosed());
  return r;
}

Result<void> UdpState::SendTo(const Ipv4AddrPort& to, std::span<const uint8_t> data) {
  if (stack_->IsClosed()) return Fail(ErrClosed());
  const std::string what = "write udp " + to.ToString();
  // The limit of 65507 bytes also keeps the casts to u16_t below from cutting the size.
  if (data.size() > kMaxPayload) return Fail(what + ": message too long");
  if (to.port == 0 || to.ip.IsUnspecified()) return Fail(what + ": invalid address");
  Result<void> r = Ok();
  const bool ran = stack_->Run([&] {
    if (pcb_ == nullptr) {
      r = Fail(ErrClosed());
      return;
    }
    // The caller waits, so lwIP could point at its buffer, but the UDP header would then need
    // a pbuf of its own; one buffer with room for the headers costs the same and one copy.
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
    if (p == nullptr) {
      r = Fail(LwipError(what, ERR_MEM));
      return;
    }
    if (!data.empty()) pbuf_take(p, data.data(), static_cast<u16_t>(data.size()));
    const ip4_addr_t dst = ToLwip(to.ip);
    const err_t err = udp_sendto(pcb_, p, &dst, to.port);
    // udp_sendto leaves the caller's reference alone, so the buffer is freed here on success and
    // failure alike.
    pbuf_free(p);
    if (err != ERR_OK) r = Fail(LwipError(what, err));
  });
  if (!ran) return Fail(ErrClosed());
  return r;
}

Result<Datagram> UdpState::ReceiveFrom(std::span<uint8_t> buf, Duration timeout) {
  if (stack_->IsClosed()) return Fail(ErrClosed());
  std::unique_lock lock(mu_);
  const bool ready =
      WaitFor(cv_, lock, timeout, [&] { return !queue_.Empty() || closed_ || stack_closed_; });
  // Tested before ready, as closing also ends the wait with ready true and perhaps an empty queue.
  // Datagrams still queued are not delivered after a close.
  if (closed_ || stack_closed_) return Fail(ErrClosed());
  if (!ready) return Fail(ErrTimeout());
  const PacketQueue::Packet pkt = queue_.Front();
  Datagram d;
  // A short buffer truncates: a 1500-byte datagram read into 1000 bytes returns 1000, and PopFront
  // discards the other 500.
  d.size = std::min(buf.size(), pkt.data.size());
  d.from = pkt.from;
  if (d.size > 0) std::memcpy(buf.data(), pkt.data.data(), d.size);
  queue_.PopFront();
  return d;
}

Result<void> UdpState::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
  }
  cv_.notify_all();
  stack_->Run([&] { Release(); });
  return Ok();
}

Ipv4AddrPort UdpState::Local() const {
  std::lock_guard lock(mu_);
  return local_;
}

// The callback owns p and frees it whether the datagram was queued or dropped. One datagram can
// serve only one reader, hence notify_one.
void UdpState::OnRecv(void* arg, struct udp_pcb* /*pcb*/, struct pbuf* p, const ip_addr_t* addr,
                      u16_t port) {
  auto* self = static_cast<UdpState*>(arg);
  bool wake = false;
  {
    std::lock_guard lock(self->mu_);
    uint8_t* dst = self->queue_.PushBack(p->tot_len, Ipv4AddrPort{FromLwip(*addr), port});
    if (dst != nullptr) {
      pbuf_copy_partial(p, dst, p->tot_len, 0);
      wake = true;
    }
  }
  pbuf_free(p);
  if (wake) self->cv_.notify_one();
}

// Reached from both Close and Detach; the null check lets a second run skip udp_remove.
void UdpState::Release() {
  if (pcb_ != nullptr) {
    udp_remove(pcb_);
    pcb_ = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    queue_.Clear();
  }
  const std::shared_ptr<Endpoint> keep = stack_->Unregister(this);
}

void UdpState::Detach() {
  Release();
  {
    std::lock_guard lock(mu_);
    stack_closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace qv::netstack
