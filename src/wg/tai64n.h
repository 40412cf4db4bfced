// TAI64N timestamps: 8 bytes of TAI seconds (offset by 2^62) and 4 bytes of nanoseconds, both
// big-endian, so comparing the bytes compares the times. The initiator puts one in every
// handshake initiation; the responder accepts only timestamps later than the last one it took
// from that peer, which makes a replayed initiation useless.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::wg {

class Tai64n {
 public:
  static constexpr size_t kSize = 12;

  // The zero timestamp, earlier than every real one.
  Tai64n() = default;
  explicit Tai64n(std::span<const uint8_t, kSize> bytes);

  static Tai64n FromTime(std::chrono::system_clock::time_point t);
  // The wall clock now.
  static Tai64n Now();

  std::span<const uint8_t, kSize> Bytes() const { return bytes_; }

  friend auto operator<=>(const Tai64n&, const Tai64n&) = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

}  // namespace qv::wg
