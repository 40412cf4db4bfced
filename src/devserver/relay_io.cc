#include "devserver/relay_io.h"

#include <algorithm>
#include <thread>

namespace qv::devserver {

ErrorPause::ErrorPause(Sleep sleep) : sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

void ErrorPause::Failed() {
  ++failures_;
  if (failures_ <= kFreeFailures) return;
  // kFirst, doubled for each failure past the free ones; the shift is capped so it cannot
  // overflow however long the failures last.
  const int doublings = std::min(failures_ - kFreeFailures - 1, 16);
  sleep_(std::min(kFirst * (int64_t{1} << doublings), kMost));
}

}  // namespace qv::devserver
