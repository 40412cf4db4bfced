// A monotonic clock that tests can replace, so freshness rules (25 s, 120 s, 180 s) and
// periods (a 2-second retry, a 3-second tick) are tested by moving time instead of sleeping.
// Everything that measures or waits for time takes a Clock; only SystemClock reads the real
// one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>

#include "base/mutex.h"

namespace qv {

class Context;

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  // Thread-safe.
  virtual TimePoint Now() const = 0;
  // Blocks until Now() has reached at or ctx has ended, whichever comes first; true when ctx
  // ended. Thread-safe; any number of threads may wait at once.
  virtual bool WaitUntil(const Context& ctx, TimePoint at) const = 0;

  // WaitUntil(ctx, Now() + d).
  bool WaitFor(const Context& ctx, Duration d) const { return WaitUntil(ctx, Now() + d); }
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(const Context& ctx, TimePoint at) const override;
  // One shared instance for production code.
  static const SystemClock& Get() {
    static const SystemClock kClock;
    return kClock;
  }
};

// Starts at an arbitrary fixed point and moves only when told to. Waiters wake when an
// Advance takes the time past their deadline, or when their context ends.
class FakeClock final : public Clock {
 public:
  FakeClock() : now_(std::chrono::hours(1000).count() * kNsPerHourFactor) {}
  TimePoint Now() const override {
    return TimePoint(std::chrono::nanoseconds(now_.load(std::memory_order_acquire)));
  }
  bool WaitUntil(const Context& ctx, TimePoint at) const override;
  void Advance(Duration d);

  // How many threads are blocked in WaitUntil with a deadline still ahead. A waiter whose
  // deadline an Advance has passed no longer counts, even before it has woken, so a test can
  // advance, then wait for the code under test to come back to its next wait.
  size_t Sleepers() const;
  // Blocks (in real time, at most real_limit) until at least n threads sleep; false when the
  // limit passed first.
  bool AwaitSleepers(size_t n, std::chrono::milliseconds real_limit) const;
  // Blocks (in real time, at most real_limit) until a thread sleeps with exactly the deadline
  // at, still ahead; false when the limit passed first. For code that replaces one wait by
  // another, where a count of sleepers cannot tell the two apart.
  bool AwaitSleeperAt(TimePoint at, std::chrono::milliseconds real_limit) const;
  // Moves the time to the earliest deadline among the sleepers, waking that one (and any with
  // the same deadline); false, and no move, when none sleeps.
  bool AdvanceToFirstSleeper();

 private:
  static constexpr long long kNsPerHourFactor = 3600LL * 1000 * 1000 * 1000;
  size_t SleepersLocked() const REQUIRES(mu_);
  std::atomic<long long> now_;

  mutable Mutex mu_;
  mutable std::condition_variable cv_;  // any change: time, waiters, a context ending
  mutable std::multimap<TimePoint, int> waiting_ GUARDED_BY(mu_);  // one entry per waiter
};

}  // namespace qv
