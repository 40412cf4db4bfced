// IP addresses and prefixes of either family in their text forms, and the few fields of an IP
// header the engine reads: the version, the addresses and the length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wg/conn.h"

namespace qv::wg {

// "1.2.3.4" (strict dotted decimal) or an IPv6 text ("fd00::1", "::ffff:1.2.3.4").
std::optional<IpAddr> ParseIpAddr(std::string_view s);
// Dotted decimal, or the canonical IPv6 form: lower case, no leading zeros, the longest run of
// two or more zero groups shortened to "::".
std::string FormatIpAddr(const IpAddr& ip);
bool operator==(const IpAddr& a, const IpAddr& b);

struct IpPrefix {
  IpAddr addr;  // host bits cleared
  int bits = 0;

  // "addr/len". Host bits are allowed in the text and cleared: "10.1.2.3/8" is 10.0.0.0/8.
  static std::optional<IpPrefix> Parse(std::string_view s);
  std::string ToString() const;
  friend bool operator==(const IpPrefix& a, const IpPrefix& b) {
    return a.bits == b.bits && a.addr == b.addr;
  }
};

// The parts of an IP packet's header the engine routes by. Empty when the packet is too short
// for its header or its version is neither 4 nor 6.
struct IpHeader {
  IpAddr src;
  IpAddr dst;
  size_t total_len = 0;  // from the header: the length without link padding
};
std::optional<IpHeader> ParseIpHeader(std::span<const uint8_t> packet);

}  // namespace qv::wg
