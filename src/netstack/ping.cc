#include "netstack/ping.h"

#include <algorithm>
#include <array>

#include "lwip/inet_chksum.h"
#include "lwip/pbuf.h"
#include "lwip/prot/icmp.h"

namespace qv::netstack {
namespace {

constexpr size_t kIcmpHeaderLen = 8;
constexpr size_t kMaxIpHeaderLen = 60;

}  // namespace

Result<Duration> Pinger::Ping(Ipv4 to, Duration timeout) {
  if (stack_->IsClosed()) return Fail(ErrClosed());
  auto w = std::make_shared<Waiter>();
  w->to = to;
  Result<void> sent = Ok();
  if (!stack_->Run([&] { sent = Send(w); })) return Fail(ErrClosed());
  if (!sent) return Fail(sent.error());

  std::unique_lock lock(mu_);
  WaitFor(cv_, lock, timeout, [&] { return w->done || closed_; });
  if (w->done) return w->rtt;
  if (closed_) return Fail(ErrClosed());
  lock.unlock();
  stack_->Run([&] { Forget(w.get()); });  // refused once closed; the teardown forgets it then
  return Fail(ErrTimeout());
}

Result<void> Pinger::Send(const std::shared_ptr<Waiter>& w) {
  if (pcb_ == nullptr) {
    pcb_ = raw_new(IP_PROTO_ICMP);
    if (pcb_ == nullptr) return Fail("ping: no free raw control block");
    const ip4_addr_t local = stack_->LwipAddr();
    raw_bind_netif(pcb_, stack_->LwipNetif());
    raw_bind(pcb_, &local);
    raw_recv(pcb_, &Pinger::OnRecv, this);
    id_ = static_cast<uint16_t>(qv_lwip_rand());
    stack_->Register(shared_from_this());
  }
  if (waiters_.size() >= kMaxInFlight) return Fail("ping: too many pings in flight");

  struct pbuf* p = pbuf_alloc(PBUF_IP, kIcmpHeaderLen + kPayload, PBUF_RAM);
  if (p == nullptr) return Fail(LwipError("ping", ERR_MEM));
  auto* hdr = static_cast<struct icmp_echo_hdr*>(p->payload);
  ICMPH_TYPE_SET(hdr, ICMP_ECHO);
  ICMPH_CODE_SET(hdr, 0);
  w->seq = ++next_seq_;
  hdr->id = lwip_htons(id_);
  hdr->seqno = lwip_htons(w->seq);
  auto* data = static_cast<uint8_t*>(p->payload) + kIcmpHeaderLen;
  for (size_t i = 0; i < kPayload; ++i) data[i] = static_cast<uint8_t>(i);
  hdr->chksum = 0;
  hdr->chksum = inet_chksum(hdr, kIcmpHeaderLen + kPayload);

  const ip4_addr_t dst = ToLwip(w->to);
  w->sent = std::chrono::steady_clock::now();
  const err_t err = raw_sendto(pcb_, p, &dst);
  pbuf_free(p);
  if (err != ERR_OK) return Fail(LwipError("ping " + w->to.ToString(), err));
  waiters_.push_back(w);
  return Ok();
}

void Pinger::Forget(const Waiter* w) {
  std::erase_if(waiters_, [&](const auto& x) { return x.get() == w; });
}

// lwIP thread, for every ICMP packet to the stack (p->payload at the IP header, which lwIP has
// already checked). Echo replies carrying our identifier are eaten; all else goes on to lwIP,
// which answers echo requests.
u8_t Pinger::OnRecv(void* arg, struct raw_pcb* /*pcb*/, struct pbuf* p, const ip_addr_t* addr) {
  auto* self = static_cast<Pinger*>(arg);
  std::array<uint8_t, kMaxIpHeaderLen + kIcmpHeaderLen> head{};
  const u16_t got = pbuf_copy_partial(p, head.data(), static_cast<u16_t>(head.size()), 0);
  if (got < 1) return 0;
  const size_t ihl = static_cast<size_t>(head[0] & 0x0f) * 4;
  if (ihl < 20 || got < ihl + kIcmpHeaderLen) return 0;
  const uint8_t* icmp = head.data() + ihl;
  const uint16_t id = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
  if (icmp[0] != ICMP_ER || icmp[1] != 0 || id != self->id_) return 0;

  const auto now = std::chrono::steady_clock::now();
  const uint16_t seq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
  const Ipv4 from = FromLwip(*addr);
  if (pbuf_remove_header(p, ihl) == 0 && inet_chksum_pbuf(p) == 0) {
    auto it = std::find_if(self->waiters_.begin(), self->waiters_.end(),
                           [&](const auto& w) { return w->seq == seq && w->to == from; });
    if (it != self->waiters_.end()) {
      {
        std::lock_guard lock(self->mu_);
        (*it)->done = true;
        (*it)->rtt = now - (*it)->sent;
      }
      self->cv_.notify_all();
      self->waiters_.erase(it);
    }
  }
  pbuf_free(p);
  return 1;
}

void Pinger::Detach() {
  if (pcb_ != nullptr) {
    raw_remove(pcb_);
    pcb_ = nullptr;
  }
  waiters_.clear();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace qv::netstack
