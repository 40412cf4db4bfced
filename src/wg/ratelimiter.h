// A token bucket per sender for handshake initiations that arrive while the device is under
// load: kPacketsPerSecond on average, bursts of kPacketsBurstable. A sender is an address where
// the bind has one (IPv6 counted per /64, the block one subscriber usually holds), or else the
// name its endpoint gives the cookie: a bind that never learns addresses (the relay framing
// names every peer by its node id) would otherwise put every sender in one bucket, and one
// flooding member would starve all the others.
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
#include <span>
#include <string>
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
  // The same for a sender known by name rather than by address: the bytes its endpoint binds
  // the cookie to. Names never share a bucket with an address.
  bool Allow(std::span<const uint8_t> name);

  // How many sources are tracked.
  size_t size() const;

 private:
  static constexpr std::chrono::nanoseconds kPacketCost =
      std::chrono::nanoseconds(std::chrono::seconds(1)) / kPacketsPerSecond;
  static constexpr std::chrono::nanoseconds kMaxTokens = kPacketCost * kPacketsBurstable;
  static constexpr std::chrono::seconds kGcInterval{1};
  static constexpr std::chrono::milliseconds kFullGcInterval{100};

  // A kind byte (IPv4, IPv6 /64 or name), then the address bits or the name's bytes.
  using Key = std::string;
  // Seeded per table, so an attacker choosing source addresses or names cannot aim at one
  // bucket.
  struct KeyHash {
    uint64_t seed;
    size_t operator()(const Key& k) const;
  };
  struct Entry {
    Clock::TimePoint last;
    std::chrono::nanoseconds tokens;
  };

  bool AllowKey(const Key& key);
  void CollectLocked(Clock::TimePoint now);

  const Clock& clock_;
  const size_t max_entries_;
  mutable std::mutex mu_;
  std::unordered_map<Key, Entry, KeyHash> table_;
  Clock::TimePoint last_gc_;
};

}  // namespace qv::wg
