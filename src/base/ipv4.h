// IPv4 addresses, address-and-port values and prefixes, with the text forms every endpoint
// of the system uses: "a.b.c.d:port" and "a.b.c.d/len".
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct Ipv4 {
  std::array<uint8_t, 4> b{};

  uint32_t ToU32() const {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  }
  static Ipv4 FromU32(uint32_t v) {
    return Ipv4{{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}};
  }
  bool IsUnspecified() const { return ToU32() == 0; }
  bool IsLoopback() const { return b[0] == 127; }
  bool IsLinkLocal() const { return b[0] == 169 && b[1] == 254; }
  std::string ToString() const;
  // Strict dotted decimal: four decimal fields 0-255, no leading zeros, no spaces.
  static std::optional<Ipv4> Parse(std::string_view s);

  friend auto operator<=>(const Ipv4&, const Ipv4&) = default;
};

struct Ipv4AddrPort {
  Ipv4 ip;
  uint16_t port = 0;

  bool IsZero() const { return ip.IsUnspecified() && port == 0; }
  std::string ToString() const;  // "a.b.c.d:port"
  // "a.b.c.d:port" with a decimal port 0-65535 of at most five digits (leading zeros within
  // them are read). IPv6 forms ("[::1]:80", "[::ffff:1.2.3.4]:80") and host names are not IPv4
  // endpoints and give nothing.
  static std::optional<Ipv4AddrPort> Parse(std::string_view s);

  friend auto operator<=>(const Ipv4AddrPort&, const Ipv4AddrPort&) = default;
};

struct Ipv4Prefix {
  Ipv4 addr;  // as written; Contains() masks it
  int bits = 0;

  bool Contains(const Ipv4& ip) const {
    if (bits == 0) return true;
    uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1);
    return (ip.ToU32() & mask) == (addr.ToU32() & mask);
  }
  std::string ToString() const;
  // "a.b.c.d/len", len 0-32 in decimal without leading zeros.
  static std::optional<Ipv4Prefix> Parse(std::string_view s);
};

}  // namespace qv

template <>
struct std::hash<qv::Ipv4AddrPort> {
  size_t operator()(const qv::Ipv4AddrPort& a) const noexcept {
    return std::hash<uint64_t>()((uint64_t{a.ip.ToU32()} << 16) | a.port);
  }
};
