// A token bucket per source address for handshake initiations that arrive while the device is
// under load: kPacketsPerSecond on average, bursts of kPacketsBurstable. IPv6 sources are
// counted per /64, the block one subscriber usually holds.
//
// The table is bounded: entries idle long enough to have refilled their bucket carry no
// information and are collected (at most once a second in passing, and whenever the table is
// full); a new source that finds the table full of active ones is refused. The clock is
// replaceable for tests. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/clock.h"
#include "wg/conn.h"

namespace qv::wg {

class Ratelimiter {
 public:
  static constexpr int kPacketsPerSecond = 20;
  static constexpr int kPacketsBurstable = 5;
  static constexpr size_t kDefaultMaxEntries = 8192;

  explicit Ratelimiter(const Clock& clock = SystemClock::Get(),
                       size_t max_entries = kDefaultMaxEntries);

  // True when a handshake from source may be processed now (and counts it).
  bool Allow(const IpAddr& source);

  // How many sources are tracked.
  size_t size() const;

 private:
  static constexpr std::chrono::nanoseconds kPacketCost =
      std::chrono::nanoseconds(std::chrono::seconds(1)) / kPacketsPerSecond;
  static constexpr std::chrono::nanoseconds kMaxTokens = kPacketCost * kPacketsBurstable;
  static constexpr std::chrono::seconds kGcInterval{1};
  static constexpr std::chrono::milliseconds kFullGcInterval{100};

  struct Key {
    uint64_t bits;  // IPv4 address, or the first 64 bits of an IPv6 one
    bool v6;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // Seeded per table, so an attacker choosing source addresses cannot aim at one bucket.
  struct KeyHash {
    uint64_t seed;
    size_t operator()(const Key& k) const;
  };
  struct Entry {
    Clock::TimePoint last;
    std::chrono::nanoseconds tokens;
  };

  void CollectLocked(Clock::TimePoint now);

  const Clock& clock_;
  const size_t max_entries_;
  mutable std::mutex mu_;
  std::unordered_map<Key, Entry, KeyHash> table_;
  Clock::TimePoint last_gc_;
};

}  // namespace qv::wg
