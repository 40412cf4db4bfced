// The computer's network interfaces with their addresses, for reporting this node's local
// endpoints to the others.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"

namespace qv {

struct InterfaceAddr {
  bool is_v6 = false;
  // An IPv4 address in the first four bytes; IPv6 in all sixteen, IPv4-mapped ones (::ffff:a.b.c.d)
  // kept as the system gave them.
  std::array<uint8_t, 16> bytes{};
  // The network mask as a prefix length, or nothing when the system gave none.
  std::optional<int> prefix_len;

  // The IPv4 form: an IPv4 address as it is, an IPv4-mapped IPv6 address as its last four
  // bytes; nothing for any other IPv6 address.
  std::optional<Ipv4> ToIpv4() const;
};

struct NetInterface {
  std::string name;  // as the system shows it to users (UTF-8)
  bool up = false;
  std::vector<InterfaceAddr> addrs;  // IPv4 and IPv6, in the system's order
};

// Every interface, in the system's order. Fails only when the system refuses the list.
Result<std::vector<NetInterface>> ListInterfaces();

// The prefix length of a network mask of `len` bytes: the count of leading one bits (a mask
// with holes, which no system hands out, counts up to its first zero).
int MaskPrefixLen(const uint8_t* mask, size_t len);

}  // namespace qv
