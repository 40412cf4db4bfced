// One userspace stack: an lwIP interface with one IPv4 address, its packet queues towards the
// engine, and the endpoints (connections, listeners, UDP ports, the pinger) bound to it.
//
// Threads. User threads call the public methods; everything that touches lwIP runs on the
// core's thread ("lwIP thread" below). A task that touches an endpoint either runs while its
// caller waits for it (Run) or holds a reference to it (the receive-window queue), so no task
// ever outlives what it points at. Tasks may point at the Stack itself: Close waits for the
// teardown task, which is queued after every task posted before the stack closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "lwip/err.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "netstack/core.h"
#include "netstack/netstack.h"
#include "netstack/packet_queue.h"
#include "wg/tun.h"

namespace qv::netstack {

class Pinger;

// Something bound to one of the stack's lwIP control blocks.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  virtual ~Endpoint() = default;
  // lwIP thread, at teardown: free the control block and make every waiting and later call
  // fail with ErrClosed.
  virtual void Detach() = 0;
};

// Signals one waiting thread once.
class Completion {
 public:
  void Signal() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_one();  // under the lock: the waiter may destroy this as soon as it sees done_
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Waits for pred with a time limit (kForever: none); false on timeout.
template <typename Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration timeout,
             Pred pred) {
  if (timeout == kForever) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait_for(lock, timeout, pred);
}

inline ip4_addr_t ToLwip(const Ipv4& a) {
  ip4_addr_t r;
  IP4_ADDR(&r, a.b[0], a.b[1], a.b[2], a.b[3]);
  return r;
}
inline Ipv4 FromLwip(const ip4_addr_t& a) {
  return Ipv4{{ip4_addr1(&a), ip4_addr2(&a), ip4_addr3(&a), ip4_addr4(&a)}};
}

// "<op>: <reason>" for an lwIP error code; ERR_USE gives ErrAddrInUse.
Error LwipError(std::string_view op, err_t err);

class Stack {
 public:
  // Queue lengths between the engine and lwIP; packets beyond them are dropped.
  static constexpr size_t kInQueue = 512;
  static constexpr size_t kOutQueue = 512;
  // Packets handed to lwIP per task before timers and other tasks get their turn.
  static constexpr int kDrainBatch = 64;
  static constexpr size_t kBatchSize = 16;

  Stack(Ipv4 addr, int mtu);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Joins the lwIP core and adds the interface. Once.
  Result<void> Start();
  // Removes the interface and every endpoint, wakes every waiter; idempotent.
  void Close();
  bool IsClosed() const { return closed_flag_.load(std::memory_order_acquire); }

  Ipv4 Addr() const { return addr_; }
  int Mtu() const { return mtu_; }
  netstack::Pinger& Pinger() { return *pinger_; }

  // The device side.
  Result<size_t> ReadPackets(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                             size_t offset);
  Result<size_t> WritePackets(std::span<const std::span<uint8_t>> bufs, size_t offset);
  std::optional<wg::TunEvent> NextEvent();

  // Runs fn on the lwIP thread and waits for it to finish. False, with fn not run, once the
  // stack is closed.
  template <typename F>
  bool Run(F&& fn) {
    Completion done;
    auto* f = &fn;
    if (!Post([f, &done] {
          (*f)();
          done.Signal();
        })) {
      return false;
    }
    done.Wait();
    return true;
  }

  // Any thread: asks the lwIP thread to reopen conn's receive window by what was read.
  void QueueRecved(std::shared_ptr<TcpConnState> conn);

  // lwIP thread.
  struct netif* LwipNetif() {
    return &netif_;
  }
  ip4_addr_t LwipAddr() const { return ToLwip(addr_); }
  void Register(std::shared_ptr<Endpoint> e);
  // Returns the stack's reference so the caller can keep the endpoint alive to its end.
  std::shared_ptr<Endpoint> Unregister(const Endpoint* e);

 private:
  static err_t NetifInit(struct netif* n);
  static err_t Output(struct netif* n, struct pbuf* p, const ip4_addr_t* dst);
  bool Post(Core::Task t);
  void ScheduleDrainLocked();
  void Drain();     // lwIP thread
  void Teardown();  // lwIP thread
  bool Acceptable(std::span<const uint8_t> pkt) const;

  const Ipv4 addr_;
  const int mtu_;
  const std::shared_ptr<netstack::Pinger> pinger_;
  bool started_ = false;  // set once by Start, before any other thread sees the stack
  std::atomic<bool> closed_flag_{false};

  std::mutex mu_;
  std::condition_variable read_cv_;   // out_ got a packet, or closed_
  std::condition_variable event_cv_;  // closed_
  bool closed_ = false;
  bool up_pending_ = true;
  bool drain_scheduled_ = false;
  PacketQueue in_{kInQueue};    // engine -> lwIP
  PacketQueue out_{kOutQueue};  // lwIP -> engine
  std::vector<std::shared_ptr<TcpConnState>> recved_;

  // lwIP thread only.
  struct netif netif_ {};
  std::unordered_map<const Endpoint*, std::shared_ptr<Endpoint>> endpoints_;
  std::vector<std::shared_ptr<TcpConnState>> recved_work_;
};

}  // namespace qv::netstack
