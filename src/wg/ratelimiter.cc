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

constexpr char kKindV4 = 4;
constexpr char kKindV6 = 6;
constexpr char kKindName = 'n';

uint64_t Mix(uint64_t z) {
  // splitmix64's finaliser.
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

size_t Ratelimiter::KeyHash::operator()(const Key& k) const {
  // The seeded key folded eight bytes at a time.
  uint64_t h = Mix(seed ^ k.size());
  for (size_t i = 0; i < k.size(); i += 8) {
    uint64_t word = 0;
    const size_t n = std::min<size_t>(8, k.size() - i);
    for (size_t j = 0; j < n; ++j) word = word << 8 | static_cast<uint8_t>(k[i + j]);
    h = Mix(h ^ word);
  }
  return static_cast<size_t>(h);
}

Ratelimiter::Ratelimiter(const Clock& clock, size_t max_entries)
    : clock_(clock),
      max_entries_(max_entries),
      table_(16, KeyHash{RandomSeed()}),
      last_gc_(clock.Now()) {}

bool Ratelimiter::Allow(const IpAddr& source) {
  Key key(1, source.is_v6 ? kKindV6 : kKindV4);
  key.append(reinterpret_cast<const char*>(source.bytes), source.is_v6 ? 8 : 4);
  return AllowKey(key);
}

bool Ratelimiter::Allow(std::span<const uint8_t> name) {
  Key key(1, kKindName);
  key.append(reinterpret_cast<const char*>(name.data()), name.size());
  return AllowKey(key);
}

bool Ratelimiter::AllowKey(const Key& key) {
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
