// Watching this computer's network: its addresses and links, and the clocks that tell when it
// slept or the process stood still. Either kind of change can leave the relay session, the
// reported endpoints and the peers' sessions stale, so the agent answers both by synchronising
// at once (and, after a pause, by renewing the engine's sessions) instead of waiting for a tick
// or a timer to notice.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace qv::client {

// A running watch. Destroying it stops it: once the destructor returns, its callback no longer
// runs and will not run again.
class Watch {
 public:
  virtual ~Watch() = default;
};

// Called on the watcher's own thread, once for a burst of changes, with a short text for the
// log; it must return quickly.
using NetChanged = std::function<void(const std::string& what)>;

// Starts watching the addresses and links of this computer's interfaces (IPv4), leaving out
// this computer's own tunnel adapter, so that bringing the tunnel up or down is no change.
Result<std::unique_ptr<Watch>> WatchNetwork(NetChanged changed);

// Two readings taken together: a clock that stands still while the computer sleeps, and one
// that runs on through sleep. Both count from any fixed origin.
struct ClockReadings {
  Clock::Duration awake{};
  Clock::Duration total{};
};
// The system's two clocks, read as close together as the system allows.
ClockReadings ReadClocks();

// Time that passed unseen between two looks.
struct Pause {
  // The computer slept: time that the awake clock, and with it every timer of this process,
  // did not count.
  Clock::Duration asleep{};
  // The process stood still (stopped, a paused virtual machine, starved): time beyond the
  // period between two looks that the awake clock did count.
  Clock::Duration stopped{};

  Clock::Duration Total() const { return asleep + stopped; }
};

// Compares each look with the one before. Pure: the readings come from the caller.
class JumpDetector {
 public:
  // period: the intended time between looks; threshold: the least unseen time reported.
  JumpDetector(Clock::Duration period, Clock::Duration threshold)
      : period_(period), threshold_(threshold) {}
  // The pause since the last look when it reaches the threshold; nothing on the first look.
  std::optional<Pause> Look(const ClockReadings& now);

 private:
  const Clock::Duration period_;
  const Clock::Duration threshold_;
  std::optional<ClockReadings> last_;
};

// Looks at the clocks every period on its own thread and calls paused (on that thread) for every
// pause of at least threshold.
std::unique_ptr<Watch> WatchPauses(std::function<void(const Pause&)> paused,
                                   std::chrono::milliseconds period,
                                   std::chrono::milliseconds threshold,
                                   std::function<ClockReadings()> read = ReadClocks);

}  // namespace qv::client
