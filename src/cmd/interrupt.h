// The console interrupt as cancellation. While an InterruptSubscription lives, the console's
// interrupt (SIGINT or SIGTERM on Linux; Ctrl+C or Ctrl+Break on Windows) calls its cancel
// function instead of ending the process. Destroying it restores the platform's default, so a
// later interrupt ends the process as usual. One subscription at a time.
#pragma once

#include <memory>

#include "base/context.h"

namespace qv::cmd {

class InterruptSubscription {
 public:
  explicit InterruptSubscription(CancelFunc cancel);
  ~InterruptSubscription();
  InterruptSubscription(const InterruptSubscription&) = delete;
  InterruptSubscription& operator=(const InterruptSubscription&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::cmd
