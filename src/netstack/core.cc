#include "netstack/core.h"

#include <chrono>
#include <random>
#include <utility>

#include "lwip/init.h"
#include "lwip/netif.h"
#include "lwip/timeouts.h"

namespace qv::netstack {
namespace {

// A packet sent to the stack's own address is queued on its interface and handed back in by
// netif_poll; replies may queue more. Bounded so that timers and tasks still get their turn.
constexpr int kLoopbackRounds = 16;

bool LoopbackPending() {
  struct netif* n;
  NETIF_FOREACH(n) {
    if (n->loop_first != nullptr) return true;
  }
  return false;
}

}  // namespace

Core& Core::Get() {
  // Never destroyed: the thread is joined by the last Release, not at exit.
  static Core* core = new Core();
  return *core;
}

void Core::Acquire() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return !stopping_; });
  if (users_++ == 0) {
    stop_ = false;
    thread_ = std::thread([this] { Loop(); });
  }
}

void Core::Release() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    if (--users_ > 0) return;
    stop_ = true;
    stopping_ = true;
    t = std::move(thread_);
    cv_.notify_one();
  }
  t.join();
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  idle_cv_.notify_all();
}

void Core::Post(Task t) {
  std::lock_guard lock(mu_);
  const bool wake = tasks_.empty();
  tasks_.push_back(std::move(t));
  if (wake) cv_.notify_one();
}

void Core::Loop() {
  if (!lwip_ready_) {
    lwip_init();
    lwip_ready_ = true;
  }
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stop_) break;
      if (!LoopbackPending()) {
        const u32_t sleep = sys_timeouts_sleeptime();
        if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE) {
          cv_.wait(lock);
        } else if (sleep > 0) {
          cv_.wait_for(lock, std::chrono::milliseconds(sleep));
        }
      }
    }
    running_.swap(tasks_);
    lock.unlock();
    for (Task& t : running_) t();
    running_.clear();
    sys_check_timeouts();
    for (int i = 0; i < kLoopbackRounds && LoopbackPending(); ++i) netif_poll_all();
    lock.lock();
  }
}

}  // namespace qv::netstack

extern "C" {

u32_t sys_now(void) {
  static const auto kStart = std::chrono::steady_clock::now();
  return static_cast<u32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - kStart)
                                .count());
}

// Called on the lwIP thread only (lwip_init and new TCP connections).
unsigned int qv_lwip_rand(void) {
  static std::random_device rd;
  return rd();
}

u32_t qv_lwip_tcp_isn(const ip_addr_t* /*local_ip*/, u16_t /*local_port*/,
                      const ip_addr_t* /*remote_ip*/, u16_t /*remote_port*/) {
  return qv_lwip_rand();
}

}  // extern "C"
