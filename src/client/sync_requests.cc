#include "client/sync_requests.h"

#include <utility>

namespace qv::client {

void SyncRequests::Request(const std::string& reason) {
  CancelFunc wake;
  {
    MutexLock lock(mu_);
    if (!pending_) {
      pending_ = true;
      reason_ = reason;
    }
    wake = wake_;
  }
  // Outside the lock: ending the wait runs the clock's wake-up, which takes the clock's lock.
  if (wake) wake();
}

SyncRequests::Wake SyncRequests::WaitUntil(const Context& ctx, const Clock& clock,
                                           Clock::TimePoint at) {
  // The wait runs on a child of ctx that a request cancels, so one wait covers the clock, the
  // run's end and the requests alike, on the real clock and on a test's.
  auto [wait_ctx, wake] = WithCancel(ctx);
  {
    MutexLock lock(mu_);
    if (pending_) {
      wake();
      return ctx.Done() ? Wake::kCanceled : Wake::kRequest;
    }
    wake_ = wake;
  }
  clock.WaitUntil(wait_ctx, at);
  wake();  // releases the child's registration with ctx
  MutexLock lock(mu_);
  wake_ = nullptr;
  if (ctx.Done()) return Wake::kCanceled;
  return pending_ ? Wake::kRequest : Wake::kTick;
}

std::string SyncRequests::Take() {
  MutexLock lock(mu_);
  pending_ = false;
  return std::exchange(reason_, {});
}

}  // namespace qv::client
