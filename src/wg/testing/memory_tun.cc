/*
 * Packets pass through two queues, one from Inject to Read and one from Write to Take, with a
 * third queue for device events. One mutex guards them all and one condition variable serves all
 * waiters, so each waiter checks its own condition again after waking. Closing ends Read, Write
 * and NextEvent, but packets already written can still be taken.
 */
#include "wg/testing/memory_tun.h"

#include <algorithm>
#include <utility>

namespace qv::wg {

MemoryTun::MemoryTun(int mtu, std::string name, size_t batch_size)
    : mtu_(mtu), name_(std::move(name)), batch_size_(std::max<size_t>(batch_size, 1)) {
  events_.push_back(TunEvent::kUp);
}

MemoryTun::~MemoryTun() { (void)Close(); }

Result<size_t> MemoryTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                               size_t offset) {
  MutexLock lock(mu_);
  while (!closed_ && inbound_.empty()) lock.Wait(cv_);
  // Checked before the queues, so a close wins over anything still waiting.
  if (closed_) return Fail(ErrClosed());
  size_t n = std::min({bufs.size(), sizes.size(), batch_size_});
  size_t count = 0;
  while (count < n && !inbound_.empty()) {
    std::vector<uint8_t>& p = inbound_.front();
    std::span<uint8_t> buf = bufs[count];
    // The first test keeps the unsigned subtraction from wrapping. With offset 16, a 100-byte
    // buffer has room for 84 bytes.
    if (buf.size() < offset || buf.size() - offset < p.size()) {
      size_t len = p.size();
      inbound_.pop_front();
      // Packets already copied must reach the caller, so the call succeeds with those and the
      // oversized one is dropped without an error.
      if (count > 0) return count;
      return Fail("memory tun: packet of " + std::to_string(len) + " bytes does not fit");
    }
    std::copy(p.begin(), p.end(), buf.begin() + static_cast<ptrdiff_t>(offset));
    sizes[count] = p.size();
    inbound_.pop_front();
    ++count;
  }
  return count;
}

Result<size_t> MemoryTun::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  MutexLock lock(mu_);
  if (closed_) return Fail(ErrClosed());
  for (std::span<uint8_t> b : bufs) {
    // Buffers before this one in the batch are already queued and stay so.
    if (b.size() < offset) return Fail("memory tun: write offset past the buffer");
    if (outbound_.size() >= kMaxQueued) outbound_.pop_front();  // nobody is taking: keep recent
    outbound_.emplace_back(b.begin() + static_cast<ptrdiff_t>(offset), b.end());
  }
  // Readers and event waiters share cv_, so waking just one thread could miss the one in Take.
  cv_.notify_all();
  return bufs.size();
}

Result<int> MemoryTun::Mtu() {
  MutexLock lock(mu_);
  return mtu_;
}

Result<std::string> MemoryTun::Name() { return name_; }

std::optional<TunEvent> MemoryTun::NextEvent() {
  MutexLock lock(mu_);
  while (!closed_ && events_.empty()) lock.Wait(cv_);
  // Events still queued at close are not delivered.
  if (closed_) return std::nullopt;
  TunEvent ev = events_.front();
  events_.pop_front();
  return ev;
}

Result<void> MemoryTun::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  inbound_.clear();
  cv_.notify_all();
  return Ok();
}

bool MemoryTun::Inject(std::span<const uint8_t> packet) {
  MutexLock lock(mu_);
  if (closed_ || inbound_.size() >= kMaxQueued) return false;
  inbound_.emplace_back(packet.begin(), packet.end());
  cv_.notify_all();
  return true;
}

std::optional<std::vector<uint8_t>> MemoryTun::Take(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  // Fixed once, so wakeups meant for other waiters don't extend the total wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (outbound_.empty() && lock.WaitUntil(cv_, deadline)) {
  }
  // Tested again because a packet may arrive just as the wait times out.
  if (outbound_.empty()) return std::nullopt;
  std::vector<uint8_t> p = std::move(outbound_.front());
  outbound_.pop_front();
  return p;
}

size_t MemoryTun::Written() const {
  MutexLock lock(mu_);
  return outbound_.size();
}

size_t MemoryTun::Queued() const {
  MutexLock lock(mu_);
  return inbound_.size();
}

void MemoryTun::SetMtu(int mtu) {
  MutexLock lock(mu_);
  mtu_ = mtu;
  // Posted under the same lock as the change, so whoever receives the event finds the new value in
  // Mtu.
  events_.push_back(TunEvent::kMtuUpdate);
  cv_.notify_all();
}

void MemoryTun::PostEvent(TunEvent ev) {
  MutexLock lock(mu_);
  events_.push_back(ev);
  cv_.notify_all();
}

bool MemoryTun::Closed() const {
  MutexLock lock(mu_);
  return closed_;
}

}  // namespace qv::wg
