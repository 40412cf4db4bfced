#include "base/netif.h"

#include <bit>

namespace qv {

std::optional<Ipv4> InterfaceAddr::ToIpv4() const {
  if (!is_v6) return Ipv4{{bytes[0], bytes[1], bytes[2], bytes[3]}};
  for (size_t i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  if (bytes[10] != 0xFF || bytes[11] != 0xFF) return std::nullopt;
  return Ipv4{{bytes[12], bytes[13], bytes[14], bytes[15]}};
}

int MaskPrefixLen(const uint8_t* mask, size_t len) {
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    const int ones = std::countl_one(mask[i]);
    bits += ones;
    if (ones < 8) break;
  }
  return bits;
}

}  // namespace qv
