#include "client/tunnel.h"

#include <algorithm>
#include <cctype>

namespace qv::client {

bool AlreadyExists(std::string_view output) {
  std::string lower(output);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("already exists") != std::string::npos ||
         lower.find("object already") != std::string::npos;
}

Result<TunnelAddress> ParseTunnelAddress(const std::string& ip, const std::string& cidr,
                                         bool netstack) {
  auto addr = Ipv4::Parse(ip);
  if (!addr) {
    if (netstack) return Fail("address " + Quote(ip) + ": not an IPv4 address");
    return Fail(std::string("set address on ") + kAdapterName + ": invalid address " + Quote(ip));
  }
  auto range = Ipv4Prefix::Parse(cidr);
  if (!range) {
    if (netstack) return Fail("invalid CIDR " + Quote(cidr));
    return Fail("add route " + cidr + ": invalid range " + Quote(cidr));
  }
  return TunnelAddress{*addr, *range};
}

}  // namespace qv::client
