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
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto me = waiting_.emplace(at, 0);
  cv_.notify_all();  // a new sleeper, for AwaitSleepers
  cv_.wait(lock, [&] { return ctx.Done() || Now() >= at; });
  waiting_.erase(me);
  return ctx.Done();
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
                   std::memory_order_acq_rel);
  }
  cv_.notify_all();
}

bool FakeClock::AdvanceToFirstSleeper() {
  {
    std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::distance(waiting_.upper_bound(Now()), waiting_.end()));
}

bool FakeClock::AwaitSleepers(size_t n, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, real_limit, [&] {
    return static_cast<size_t>(std::distance(waiting_.upper_bound(Now()), waiting_.end())) >= n;
  });
}

}  // namespace qv
