// A monotonic clock that tests can replace, so freshness rules (25 s, 120 s, 180 s) are
// tested by moving time instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>

namespace qv {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  // Thread-safe.
  virtual TimePoint Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  // One shared instance for production code.
  static const SystemClock& Get() {
    static const SystemClock kClock;
    return kClock;
  }
};

// Starts at an arbitrary fixed point and moves only when told to.
class FakeClock final : public Clock {
 public:
  FakeClock() : now_(std::chrono::hours(1000).count() * kNsPerHourFactor) {}
  TimePoint Now() const override {
    return TimePoint(std::chrono::nanoseconds(now_.load(std::memory_order_acquire)));
  }
  void Advance(Duration d) {
    now_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
                   std::memory_order_acq_rel);
  }

 private:
  static constexpr long long kNsPerHourFactor = 3600LL * 1000 * 1000 * 1000;
  std::atomic<long long> now_;
};

}  // namespace qv
