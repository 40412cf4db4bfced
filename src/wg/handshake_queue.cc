/*
 * Hands work from several pushing threads to one consumer under a single mutex and condition
 * variable. Each new entry raises queued_, and Done raises done_ by the parts of the job it
 * closes, so Flush can wait by comparing the two totals. The consumer must therefore follow each
 * successful Pop with Done, or a flusher waits until Stop.
 */
#include "wg/handshake_queue.h"

#include <cstring>
#include <tuple>

namespace qv::wg {

HandshakeQueue::HandshakeQueue(size_t capacity)
    : ring_(capacity), data_(std::make_unique_for_overwrite<MessageBytes[]>(capacity)) {}

bool HandshakeQueue::PushMessage(std::span<const uint8_t> msg, const EndpointPtr& from) {
  MutexLock lock(mu_);
  // With a capacity of zero this also returns before the modulo below could divide by zero.
  if (count_ == ring_.size()) return false;
  // With 1024 slots, head_ 1022 and count_ 3, the message goes to slot 1.
  const size_t at = (head_ + count_) % ring_.size();
  Slot& slot = ring_[at];
  std::memcpy(data_[at].data(), msg.data(), msg.size());
  slot.len = msg.size();
  slot.from = from;
  ++count_;
  ++queued_;
  cv_.notify_one();
  return true;
}

void HandshakeQueue::PushInitiation(const std::shared_ptr<Peer>& peer, bool is_retry) {
  MutexLock lock(mu_);
  if (stop_) return;
  for (auto& [p, retry] : initiations_) {
    if (p == peer) {
      // A merged request leaves queued_ alone, because one Done will account for both.
      retry = retry && is_retry;
      return;
    }
  }
  initiations_.emplace_back(peer, is_retry);
  ++queued_;
  cv_.notify_one();
}

bool HandshakeQueue::Pop(Job& job) {
  MutexLock lock(mu_);
  while (!stop_ && count_ == 0 && initiations_.empty()) lock.Wait(cv_);
  if (stop_) return false;
  job.initiate.reset();
  job.is_retry = false;
  if (!initiations_.empty()) {
    std::tie(job.initiate, job.is_retry) = std::move(initiations_.front());
    initiations_.pop_front();
  }
  job.has_message = count_ > 0;
  job.message_len = 0;
  job.from.reset();
  if (job.has_message) {
    Slot& slot = ring_[head_];
    // Copied out under the lock, since a push may overwrite the slot once it is released.
    std::memcpy(job.message.data(), data_[head_].data(), slot.len);
    job.message_len = slot.len;
    job.from = std::move(slot.from);
    head_ = (head_ + 1) % ring_.size();
    if (--count_ == 0) head_ = 0;
  }
  return true;
}

void HandshakeQueue::Done(Job& job) {
  // Counted before the resets below, which would make the initiation count as zero.
  const uint64_t handled = (job.initiate ? 1 : 0) + (job.has_message ? 1 : 0);
  // A flusher that returns finds the peer and the endpoint no longer held here.
  job.initiate.reset();
  job.from.reset();
  MutexLock lock(mu_);
  done_ += handled;
  cv_.notify_all();
}

void HandshakeQueue::Flush() {
  MutexLock lock(mu_);
  const uint64_t target = queued_;
  while (!stop_ && done_ < target) lock.Wait(cv_);
}

size_t HandshakeQueue::Length() const {
  MutexLock lock(mu_);
  return count_;
}

void HandshakeQueue::Stop() {
  MutexLock lock(mu_);
  stop_ = true;
  cv_.notify_all();
}

void HandshakeQueue::Clear() {
  MutexLock lock(mu_);
  for (Slot& slot : ring_) slot.from.reset();
  count_ = 0;
  head_ = 0;
  initiations_.clear();
}

}  // namespace qv::wg
