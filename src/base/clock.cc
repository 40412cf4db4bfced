#include "base/clock.h"

#include "base/context.h"

namespace qv {

bool SystemClock::WaitUntil(const Context& ctx, TimePoint at) const {
  const TimePoint now = Now();
  if (at <= now) return ctx.Done();
  return ctx.WaitFor(at - now);
}

bool FakeClock::WaitUntil(const Context& ctx, TimePoint at) const {
  // Registered before the lock is taken: a context that has already ended runs the callback at
  // once, on this thread.
  Context::Registration reg = ctx.OnDone([this] {
    { MutexLock lock(mu_); }
    cv_.notify_all();
  });
  MutexLock lock(mu_);
  auto me = waiting_.emplace(at, 0);
  cv_.notify_all();  // a new sleeper, for AwaitSleepers
  while (!ctx.Done() && Now() < at) lock.Wait(cv_);
  waiting_.erase(me);
  return ctx.Done();
}

void FakeClock::Advance(Duration d) {
  {
    MutexLock lock(mu_);
    now_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
                   std::memory_order_acq_rel);
  }
  cv_.notify_all();
}

bool FakeClock::AdvanceToFirstSleeper() {
  {
    MutexLock lock(mu_);
    auto first = waiting_.upper_bound(Now());
    if (first == waiting_.end()) return false;
    now_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(first->first.time_since_epoch())
                   .count(),
               std::memory_order_release);
  }
  cv_.notify_all();
  return true;
}

size_t FakeClock::Sleepers() const {
  MutexLock lock(mu_);
  return SleepersLocked();
}

size_t FakeClock::SleepersLocked() const {
  return static_cast<size_t>(std::distance(waiting_.upper_bound(Now()), waiting_.end()));
}

bool FakeClock::AwaitSleepers(size_t n, std::chrono::milliseconds real_limit) const {
  MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + real_limit;
  while (SleepersLocked() < n) {
    if (!lock.WaitUntil(cv_, deadline)) return SleepersLocked() >= n;
  }
  return true;
}

bool FakeClock::AwaitSleeperAt(TimePoint at, std::chrono::milliseconds real_limit) const {
  MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + real_limit;
  while (at <= Now() || waiting_.count(at) == 0) {
    if (!lock.WaitUntil(cv_, deadline)) return at > Now() && waiting_.count(at) > 0;
  }
  return true;
}

}  // namespace qv
