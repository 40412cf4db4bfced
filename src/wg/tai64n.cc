#include "wg/tai64n.h"

namespace qv::wg {

namespace {
// TAI64 labels second s of TAI as 2^62 + s; TAI ran 10 s ahead of UTC at the Unix epoch.
constexpr uint64_t kTai64Base = (uint64_t{1} << 62) + 10;
}  // namespace

Tai64n::Tai64n(std::span<const uint8_t, kSize> bytes) {
  for (size_t i = 0; i < kSize; ++i) bytes_[i] = bytes[i];
}

Tai64n Tai64n::FromTime(std::chrono::system_clock::time_point t) {
  using std::chrono::duration_cast;
  auto since_epoch = duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const uint64_t s = kTai64Base + static_cast<uint64_t>(secs.count());
  const auto ns = static_cast<uint32_t>((since_epoch - secs).count());
  Tai64n out;
  for (int i = 0; i < 8; ++i) out.bytes_[i] = static_cast<uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out.bytes_[8 + i] = static_cast<uint8_t>(ns >> (24 - 8 * i));
  return out;
}

Tai64n Tai64n::Now() { return FromTime(std::chrono::system_clock::now()); }

}  // namespace qv::wg
