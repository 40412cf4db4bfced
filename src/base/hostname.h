// Host names: this computer's own, and the IPv4 address behind another's.
#pragma once

#include <string>

#include "base/error.h"
#include "base/ipv4.h"

namespace qv {

// The system's host name; empty when it cannot be read.
std::string SystemHostname();
// Resolves "host:port" to one IPv4 address and port. A host name is looked up for IPv4 only.
Result<Ipv4AddrPort> ResolveUdp4(const std::string& hostport);
// The first IPv4 address of a host name.
Result<Ipv4> LookupIpv4(const std::string& host);

}  // namespace qv
