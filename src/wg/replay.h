// The anti-replay window for transport counters, a ring of bitmap blocks as RFC 6479 lays it
// out. It remembers which of the last kWindowSize counters below the highest one seen have
// arrived; anything older, seen before, or at or past the message limit is refused. Moving the
// window forward clears whole blocks, so the cost per packet is constant however far it jumps.
//
// Not thread-safe: the owner serialises calls (a keypair guards its window with its mutex).
// Call ValidateCounter only after the packet authenticated, or a forged counter would move the
// window.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "wg/messages.h"

namespace qv::wg {

class ReplayFilter {
 public:
  static constexpr size_t kBlockBits = 64;
  static constexpr size_t kRingBlocks = 128;  // a power of two
  static constexpr size_t kTotalBits = kBlockBits * kRingBlocks;
  // One block is sacrificed so the block holding the highest counter can be cleared whole.
  static constexpr uint64_t kWindowSize = kTotalBits - kBlockBits;

  // Forgets every counter: the state of a fresh keypair.
  void Reset();

  // True, and the counter recorded, when it is below limit, not older than the window allows
  // and not seen before.
  bool ValidateCounter(uint64_t counter, uint64_t limit = kRejectAfterMessages);

 private:
  uint64_t last_ = 0;  // highest counter accepted so far
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace qv::wg
