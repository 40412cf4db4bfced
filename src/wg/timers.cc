/*
 * Keeps each timer as an atomic deadline, while one thread scans them, sleeps until the earliest
 * and scans again. Arming stores the deadline first and then calls Nudge, which takes the lock
 * only when the thread is scanning or would wake too late. Stop is final: a later Start does
 * nothing.
 */
#include "wg/timers.h"

#include <algorithm>
#include <utility>

namespace qv::wg {

void LazyTimer::Mod(TimerLoop& loop, TimerTime due) {
  due_.store(due, std::memory_order_seq_cst);
  loop.Nudge(due);
}

bool LazyTimer::ModIfIdle(TimerLoop& loop, TimerTime due) {
  TimerTime expected = 0;
  if (!due_.compare_exchange_strong(expected, due, std::memory_order_seq_cst)) return false;
  loop.Nudge(due);
  return true;
}

bool LazyTimer::TakeIfDue(TimerTime now) {
  TimerTime due = due_.load(std::memory_order_relaxed);
  // A failed exchange reloads due, so a deadline moved later meanwhile ends the loop and stays
  // armed.
  while (due != 0 && due <= now) {
    if (due_.compare_exchange_weak(due, 0, std::memory_order_acq_rel)) return true;
  }
  return false;
}

TimerLoop::TimerLoop(const Clock& clock, Scan scan) : clock_(clock), scan_(std::move(scan)) {}

TimerLoop::~TimerLoop() { Stop(); }

void TimerLoop::Start() {
  MutexLock lock(mu_);
  if (thread_.joinable() || stop_) return;
  running_.store(true);
  thread_ = std::thread([this] { Run(); });
}

void TimerLoop::Stop() {
  {
    MutexLock lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  // Joined without mu_, which Run needs to leave its loop.
  if (thread_.joinable()) thread_.join();
  running_.store(false);
}

void TimerLoop::Nudge(TimerTime due) {
  if (!running_.load(std::memory_order_relaxed)) return;
  TimerTime planned = planned_.load(std::memory_order_seq_cst);
  if (planned != 0 && due >= planned) return;
  MutexLock lock(mu_);
  nudged_ = true;
  cv_.notify_one();
}

void TimerLoop::Run() {
  MutexLock lock(mu_);
  while (!stop_) {
    nudged_ = false;
    planned_.store(0, std::memory_order_seq_cst);
    // Released because a timer armed during the scan reaches Nudge, which locks mu_.
    lock.Unlock();
    TimerTime next = scan_();
    lock.Lock();
    if (stop_) break;
    if (nudged_) continue;
    TimerTime now = Now();
    TimerTime sleep = ToTimerTime(std::chrono::duration_cast<Clock::Duration>(kMaxSleep));
    // An overdue deadline gives 0, so the scan repeats at once; one 7 s away is cut to 5 s.
    if (next != 0) sleep = std::clamp<TimerTime>(next - now, 0, sleep);
    planned_.store(now + sleep, std::memory_order_seq_cst);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(sleep);
    while (!stop_ && !nudged_ && lock.WaitUntil(cv_, deadline)) {
    }
  }
}

}  // namespace qv::wg
