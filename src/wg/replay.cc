#include "wg/replay.h"

namespace qv::wg {

void ReplayFilter::Reset() {
  last_ = 0;
  ring_.fill(0);
}

bool ReplayFilter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  const uint64_t block = counter / kBlockBits;
  if (counter > last_) {
    // Clear the blocks the window moves over; after kRingBlocks every block is stale anyway.
    const uint64_t current = last_ / kBlockBits;
    const uint64_t steps = block - current < kRingBlocks ? block - current : kRingBlocks;
    for (uint64_t i = 1; i <= steps; ++i) ring_[(current + i) % kRingBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  uint64_t& word = ring_[block % kRingBlocks];
  const uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace qv::wg
