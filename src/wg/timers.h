// Per-peer protocol timers.
//
// Every peer has five timers; all are driven from the device's timer loop:
//   retransmit_handshake  REKEY_TIMEOUT (+jitter) after an initiation goes out; resends it, and
//                         gives up after MAX_TIMER_HANDSHAKES tries (90 s).
//   send_keepalive        KEEPALIVE_TIMEOUT after data arrives with nothing sent back since;
//                         sends a keepalive so the sender learns the data got through.
//   new_handshake         KEEPALIVE + REKEY_TIMEOUT (+jitter) after data goes out with nothing
//                         authenticated heard back since; starts a new handshake.
//   zero_key_material     3 * REJECT_AFTER_TIME after the last session was derived; wipes every
//                         key of the peer.
//   persistent_keepalive  the configured interval after the last authenticated packet in
//                         either direction; sends a keepalive.
//
// The packet paths only report events (the On* hooks in peer.h); only those hooks arm and
// cancel timers. A timer is a deadline in one atomic word, so moving it on every packet costs a
// store and no lock: the loop finds a deadline that moved later when it looks, and simply
// waits longer. Only arming a timer earlier than the loop's next wake-up wakes the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"

namespace qv::wg {

// Nanoseconds on the device's clock; 0 stands for "not armed".
using TimerTime = int64_t;

inline TimerTime ToTimerTime(Clock::TimePoint t) {
  TimerTime ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns == 0 ? 1 : ns;
}
inline TimerTime ToTimerTime(Clock::Duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

class TimerLoop;

class LazyTimer {
 public:
  // Arms the timer for `due`, replacing any earlier or later deadline.
  void Mod(TimerLoop& loop, TimerTime due);
  // Arms the timer only when it is not armed; true when it did.
  bool ModIfIdle(TimerLoop& loop, TimerTime due);
  void Del() { due_.store(0, std::memory_order_relaxed); }
  bool Pending() const { return due_.load(std::memory_order_relaxed) != 0; }
  // Disarms and returns true when the deadline has passed; the loop then runs the handler.
  bool TakeIfDue(TimerTime now);
  // The deadline, or 0.
  TimerTime Due() const { return due_.load(std::memory_order_relaxed); }

 private:
  std::atomic<TimerTime> due_{0};
};

// The wake-up side of the timers: a thread that sleeps until the earliest deadline and then
// runs a scan callback, or no thread at all when the owner drives the scan itself (tests with a
// fake clock).
class TimerLoop {
 public:
  // Runs every due timer and returns the earliest remaining deadline (0: none).
  using Scan = std::function<TimerTime()>;
  TimerLoop(const Clock& clock, Scan scan);
  ~TimerLoop();
  TimerLoop(const TimerLoop&) = delete;
  TimerLoop& operator=(const TimerLoop&) = delete;

  // Starts the thread. Without it, RunDue is the only way timers fire.
  void Start();
  // Stops and joins the thread; safe to call twice.
  void Stop();
  // Runs due timers now, on the calling thread. Concurrent scans are harmless: a timer fires
  // once per expiry whoever takes it.
  void RunDue() { scan_(); }
  // A timer was armed for `due`; wakes the thread when that is sooner than it planned.
  void Nudge(TimerTime due);
  TimerTime Now() const { return ToTimerTime(clock_.Now()); }

  // The longest the thread sleeps without a deadline, so a missed wake-up costs at most this.
  static constexpr std::chrono::seconds kMaxSleep{5};

 private:
  void Run();

  const Clock& clock_;
  const Scan scan_;
  std::atomic<bool> running_{false};
  // When the thread means to wake next; 0 while it scans (a timer armed then makes it scan
  // again at once).
  std::atomic<TimerTime> planned_{0};
  Mutex mu_;
  std::condition_variable cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  bool nudged_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace qv::wg
