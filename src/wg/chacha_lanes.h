// ChaCha20 (RFC 8439) computed sixteen blocks at a time, each block with its own counter and
// nonce, all under one key. The library routine the data path otherwise uses runs sixteen
// consecutive blocks of one message per pass, so an MTU-sized message (block 0 for the Poly1305
// key and 21 blocks of data) costs two full passes, the second mostly idle; here the blocks of
// several messages share passes, and a message's block 0 and its data go in the same pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "wg/crypto.h"

namespace qv::wg {

// One 64-byte block of key stream (or the first len bytes of it), XORed into in and written to
// out, which may be in. With in null the key stream itself is written.
struct ChaChaLane {
  const uint8_t* in = nullptr;
  uint8_t* out = nullptr;
  uint32_t counter = 0;                // word 12 of the state: the block number
  std::array<uint32_t, 3> nonce = {};  // words 13 to 15
  uint32_t len = 64;                   // 1 to 64
};

// Whether this processor has what ChaChaLanes needs (AVX-512 F and BW); without it callers use
// the per-message routine.
bool ChaChaLanesAvailable();

// Collects lanes and runs them sixteen at a time under one key; Flush runs what is left.
// Only where ChaChaLanesAvailable().
class ChaChaLanes {
 public:
  static constexpr size_t kWidth = 16;

  explicit ChaChaLanes(const Key32& key) : key_(key) {}
  ~ChaChaLanes() = default;
  ChaChaLanes(const ChaChaLanes&) = delete;
  ChaChaLanes& operator=(const ChaChaLanes&) = delete;

  void Add(const ChaChaLane& lane) {
    const size_t l = count_++;
    in_[l] = lane.in;
    out_[l] = lane.out;
    len_[l] = lane.len;
    counter_[l] = lane.counter;
    nonce0_[l] = lane.nonce[0];
    nonce1_[l] = lane.nonce[1];
    nonce2_[l] = lane.nonce[2];
    if (count_ == kWidth) Run();
  }
  void Flush() {
    if (count_ != 0) Run();
  }

 private:
  void Run();

  const Key32& key_;
  size_t count_ = 0;
  // The pending lanes, a word of the state per array, as the vector pass loads them.
  alignas(64) std::array<uint32_t, kWidth> counter_{}, nonce0_{}, nonce1_{}, nonce2_{};
  std::array<const uint8_t*, kWidth> in_{};
  std::array<uint8_t*, kWidth> out_{};
  std::array<uint32_t, kWidth> len_{};
};

}  // namespace qv::wg
