#include "netstack/stack.h"

#include <cstring>
#include <string>
#include <utility>

#include "lwip/ip4.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "netstack/ping.h"
#include "netstack/tcp.h"

namespace qv::netstack {
namespace {

// Loopback packets still queued when the interface goes: polled a few rounds, the rest freed.
constexpr int kTeardownLoopRounds = 16;
constexpr size_t kIpv4HeaderLen = 20;
constexpr size_t kMaxPacket = 65535;

}  // namespace

Error LwipError(std::string_view op, err_t err) {
  const char* reason = nullptr;
  switch (err) {
    case ERR_USE:
      return Error::Wrap(op, ErrAddrInUse());
    case ERR_MEM:
    case ERR_BUF:
      reason = "no buffer space available";
      break;
    case ERR_RTE:
      reason = "no route to host";
      break;
    case ERR_VAL:
    case ERR_ARG:
      reason = "invalid argument";
      break;
    case ERR_CONN:
    case ERR_CLSD:
      reason = "not connected";
      break;
    case ERR_ISCONN:
    case ERR_ALREADY:
      reason = "already connected";
      break;
    case ERR_RST:
      return Error::Wrap(op, ErrConnReset());
    case ERR_ABRT:
      return Error::Wrap(op, ErrConnAborted());
    case ERR_TIMEOUT:
      return Error::Wrap(op, ErrTimeout());
    default:
      return Error(std::string(op) + ": lwIP error " + std::to_string(err));
  }
  return Error(std::string(op) + ": " + reason);
}

Stack::Stack(Ipv4 addr, int mtu)
    : addr_(addr), mtu_(mtu), pinger_(std::make_shared<netstack::Pinger>(this)) {}

Stack::~Stack() { Close(); }

Result<void> Stack::Start() {
  Core::Get().Acquire();
  Result<void> added = Ok();
  Run([&] {
    const ip4_addr_t ip = ToLwip(addr_);
    struct netif* n;
    NETIF_FOREACH(n) {
      if (ip4_addr_cmp(netif_ip4_addr(n), &ip)) {
        added = Fail("address " + addr_.ToString() +
                     " is already used by another userspace stack in this process");
        return;
      }
    }
    // A host address: nothing is reached through the interface by destination; packets leave
    // through it because their source is its address (see the route hook).
    ip4_addr_t mask;
    IP4_ADDR(&mask, 255, 255, 255, 255);
    ip4_addr_t gw;
    ip4_addr_set_zero(&gw);
    if (netif_add(&netif_, &ip, &mask, &gw, this, &Stack::NetifInit, ip4_input) == nullptr) {
      added = Fail("add userspace stack interface");
      return;
    }
    netif_set_link_up(&netif_);
    netif_set_up(&netif_);
  });
  if (!added) {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    closed_flag_.store(true, std::memory_order_release);
    Core::Get().Release();
    return added;
  }
  started_ = true;
  return Ok();
}

void Stack::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    in_.Clear();
    out_.Clear();
  }
  closed_flag_.store(true, std::memory_order_release);
  read_cv_.notify_all();
  event_cv_.notify_all();
  if (!started_) return;
  // Posted directly: the stack refuses new tasks now, and this one must still run after
  // everything that was accepted before.
  Completion done;
  Core::Get().Post([this, &done] {
    Teardown();
    done.Signal();
  });
  done.Wait();
  Core::Get().Release();
}

bool Stack::Post(Core::Task t) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  Core::Get().Post(std::move(t));
  return true;
}

err_t Stack::NetifInit(struct netif* n) {
  auto* self = static_cast<Stack*>(n->state);
  n->name[0] = 'q';
  n->name[1] = 'v';
  n->mtu = static_cast<u16_t>(self->mtu_);
  n->output = &Stack::Output;
  n->flags = 0;  // point-to-point: no broadcast, no ARP
  return ERR_OK;
}

// lwIP thread: a packet leaves the stack. Dropped when the engine is not keeping up, as a
// congested link would; TCP retransmits.
err_t Stack::Output(struct netif* n, struct pbuf* p, const ip4_addr_t* /*dst*/) {
  auto* self = static_cast<Stack*>(n->state);
  bool wake = false;
  {
    std::lock_guard lock(self->mu_);
    if (self->closed_) return ERR_OK;
    wake = self->out_.Empty();
    uint8_t* dst = self->out_.PushBack(p->tot_len);
    if (dst == nullptr) return ERR_OK;
    pbuf_copy_partial(p, dst, p->tot_len, 0);
  }
  if (wake) self->read_cv_.notify_one();
  return ERR_OK;
}

Result<size_t> Stack::ReadPackets(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                  size_t offset) {
  if (bufs.empty() || sizes.size() < bufs.size()) {
    return Fail("netstack read: no room for packets");
  }
  std::unique_lock lock(mu_);
  for (;;) {
    read_cv_.wait(lock, [&] { return closed_ || !out_.Empty(); });
    if (closed_) return Fail(ErrClosed());
    size_t n = 0;
    while (n < bufs.size() && !out_.Empty()) {
      const PacketQueue::Packet pkt = out_.Front();
      const std::span<uint8_t> dst = bufs[n];
      // A packet that does not fit the caller's buffer cannot be delivered whole: dropped.
      if (offset <= dst.size() && pkt.data.size() <= dst.size() - offset) {
        std::memcpy(dst.data() + offset, pkt.data.data(), pkt.data.size());
        sizes[n++] = pkt.data.size();
      }
      out_.PopFront();
    }
    if (n > 0) return n;
  }
}

// Only IPv4 packets addressed to this stack go in. Several stacks share the lwIP core, which
// would otherwise accept a packet for another stack's address on this interface.
bool Stack::Acceptable(std::span<const uint8_t> pkt) const {
  if (pkt.size() < kIpv4HeaderLen || pkt.size() > kMaxPacket) return false;
  if ((pkt[0] >> 4) != 4) return false;
  return std::memcmp(pkt.data() + 16, addr_.b.data(), 4) == 0;
}

Result<size_t> Stack::WritePackets(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrClosed());
  for (const std::span<uint8_t> buf : bufs) {
    if (offset > buf.size()) continue;
    const std::span<const uint8_t> pkt = buf.subspan(offset);
    if (!Acceptable(pkt)) continue;
    uint8_t* dst = in_.PushBack(pkt.size());
    if (dst == nullptr) break;  // queue full: the rest is dropped
    std::memcpy(dst, pkt.data(), pkt.size());
  }
  if (!in_.Empty()) ScheduleDrainLocked();
  return bufs.size();
}

std::optional<wg::TunEvent> Stack::NextEvent() {
  std::unique_lock lock(mu_);
  if (up_pending_ && !closed_) {
    up_pending_ = false;
    return wg::TunEvent::kUp;
  }
  event_cv_.wait(lock, [&] { return closed_; });
  return std::nullopt;
}

void Stack::QueueRecved(std::shared_ptr<TcpConnState> conn) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  recved_.push_back(std::move(conn));
  ScheduleDrainLocked();
}

void Stack::ScheduleDrainLocked() {
  if (drain_scheduled_) return;
  drain_scheduled_ = true;
  Core::Get().Post([this] { Drain(); });
}

void Stack::Drain() {
  for (int i = 0; i < kDrainBatch; ++i) {
    struct pbuf* p = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!recved_.empty()) {
        recved_work_.swap(recved_);
      } else if (in_.Empty()) {
        drain_scheduled_ = false;
        return;
      } else {
        const PacketQueue::Packet pkt = in_.Front();
        // From the fixed pool: when it is exhausted the packet is dropped.
        p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.data.size()), PBUF_POOL);
        if (p != nullptr) pbuf_take(p, pkt.data.data(), static_cast<u16_t>(pkt.data.size()));
        in_.PopFront();
      }
    }
    for (const auto& conn : recved_work_) conn->ApplyRecved();
    recved_work_.clear();
    if (p != nullptr && netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
  }
  // More to do: go again after the other tasks and the timers.
  std::lock_guard lock(mu_);
  if (closed_) {
    drain_scheduled_ = false;
    return;
  }
  Core::Get().Post([this] { Drain(); });
}

void Stack::Register(std::shared_ptr<Endpoint> e) {
  const Endpoint* key = e.get();
  endpoints_.emplace(key, std::move(e));
}

std::shared_ptr<Endpoint> Stack::Unregister(const Endpoint* e) {
  auto it = endpoints_.find(e);
  if (it == endpoints_.end()) return nullptr;
  std::shared_ptr<Endpoint> keep = std::move(it->second);
  endpoints_.erase(it);
  return keep;
}

void Stack::Teardown() {
  auto endpoints = std::move(endpoints_);
  endpoints_.clear();
  for (auto& [key, e] : endpoints) e->Detach();
  endpoints.clear();
  {
    std::lock_guard lock(mu_);
    recved_.clear();
  }
  const ip4_addr_t ip = ToLwip(addr_);
  // Connections closed earlier may sit in TIME_WAIT; they would hold this address's ports
  // after the stack is gone.
  for (struct tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr;) {
    struct tcp_pcb* next = pcb->next;
    if (ip4_addr_cmp(&pcb->local_ip, &ip)) tcp_abort(pcb);
    pcb = next;
  }
  for (int i = 0; i < kTeardownLoopRounds && netif_.loop_first != nullptr; ++i) {
    netif_poll(&netif_);
  }
  // Aborts the remaining connections bound to the address (those closing after Close).
  netif_remove(&netif_);
  if (netif_.loop_first != nullptr) {
    pbuf_free(netif_.loop_first);
    netif_.loop_first = nullptr;
    netif_.loop_last = nullptr;
  }
}

}  // namespace qv::netstack

// Several stacks share one lwIP core: a packet leaves through the interface that owns its
// source address. Every control block of ours is bound to its stack's address, so this always
// finds one; nothing is routed by destination between stacks.
extern "C" struct netif* qv_lwip_route_src(const ip4_addr_t* src, const ip4_addr_t* /*dest*/) {
  struct netif* n;
  NETIF_FOREACH(n) {
    if (netif_is_up(n) && ip4_addr_cmp(netif_ip4_addr(n), src)) return n;
  }
  return nullptr;
}
