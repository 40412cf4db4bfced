#include "client/net_watch.h"

#include <thread>
#include <utility>

#include "base/context.h"

namespace qv::client {

std::optional<Pause> JumpDetector::Look(const ClockReadings& now) {
  std::optional<ClockReadings> last = std::exchange(last_, now);
  if (!last) return std::nullopt;
  Pause p;
  p.asleep = (now.total - now.awake) - (last->total - last->awake);
  p.stopped = (now.awake - last->awake) - period_;
  // A look that came early, or clocks read a little apart, is no pause.
  if (p.asleep < Clock::Duration::zero()) p.asleep = {};
  if (p.stopped < Clock::Duration::zero()) p.stopped = {};
  if (p.Total() < threshold_) return std::nullopt;
  return p;
}

namespace {

class PauseWatch final : public Watch {
 public:
  PauseWatch(std::function<void(const Pause&)> paused, std::chrono::milliseconds period,
             std::chrono::milliseconds threshold, std::function<ClockReadings()> read)
      : ctx_(WithCancel(Context::Background())) {
    thread_ =
        std::thread([this, paused = std::move(paused), period, threshold, read = std::move(read)] {
          JumpDetector detector(period, threshold);
          detector.Look(read());
          // Waits on the awake clock: a sleep of the computer shows as the other clock's lead, a
          // stop of the process as a wait that ended late.
          while (!ctx_.first.WaitFor(period)) {
            if (auto p = detector.Look(read())) paused(*p);
          }
        });
  }
  ~PauseWatch() override {
    ctx_.second();
    thread_.join();
  }
  PauseWatch(const PauseWatch&) = delete;
  PauseWatch& operator=(const PauseWatch&) = delete;

 private:
  std::pair<Context, CancelFunc> ctx_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Watch> WatchPauses(std::function<void(const Pause&)> paused,
                                   std::chrono::milliseconds period,
                                   std::chrono::milliseconds threshold,
                                   std::function<ClockReadings()> read) {
  return std::make_unique<PauseWatch>(std::move(paused), period, threshold, std::move(read));
}

}  // namespace qv::client
