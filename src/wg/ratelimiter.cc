#include "wg/ratelimiter.h"

#include <algorithm>

#include "wg/crypto.h"

namespace qv::wg {
namespace {

uint64_t RandomSeed() {
  uint64_t seed = 0;
  RandomBytes({reinterpret_cast<uint8_t*>(&seed), sizeof(seed)});
  return seed;
}

}  // namespace

size_t Ratelimiter::KeyHash::operator()(const Key& k) const {
  // splitmix64's finaliser over the seeded key.
  uint64_t z = k.bits ^ seed ^ (k.v6 ? 0x9e3779b97f4a7c15ULL : 0);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<size_t>(z ^ (z >> 31));
}

Ratelimiter::Ratelimiter(const Clock& clock, size_t max_entries)
    : clock_(clock),
      max_entries_(max_entries),
      table_(16, KeyHash{RandomSeed()}),
      last_gc_(clock.Now()) {}

bool Ratelimiter::Allow(const IpAddr& source) {
  Key key{0, source.is_v6};
  const size_t n = source.is_v6 ? 8 : 4;
  for (size_t i = 0; i < n; ++i) key.bits = key.bits << 8 | source.bytes[i];

  std::lock_guard lock(mu_);
  const auto now = clock_.Now();
  if (now - last_gc_ >= kGcInterval) CollectLocked(now);

  if (auto it = table_.find(key); it != table_.end()) {
    Entry& e = it->second;
    e.tokens = std::min(kMaxTokens, e.tokens + (now - e.last));
    e.last = now;
    if (e.tokens < kPacketCost) return false;
    e.tokens -= kPacketCost;
    return true;
  }
  if (table_.size() >= max_entries_) {
    if (now - last_gc_ >= kFullGcInterval) CollectLocked(now);
    if (table_.size() >= max_entries_) return false;
  }
  table_.emplace(key, Entry{now, kMaxTokens - kPacketCost});
  return true;
}

size_t Ratelimiter::size() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

void Ratelimiter::CollectLocked(Clock::TimePoint now) {
  // An entry idle for kMaxTokens has a full bucket, the same as no entry at all.
  std::erase_if(table_, [&](const auto& kv) { return now - kv.second.last >= kMaxTokens; });
  last_gc_ = now;
}

}  // namespace qv::wg
