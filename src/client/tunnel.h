// The tunnel device the engine runs over: the userspace TCP/IP stack (nothing on the host changes),
// or an adapter named "QuorVane" given this node's address as a host address and a route for the
// mesh range.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ipv4.h"
#include "wg/tun.h"

namespace qv::client {

inline constexpr int kTunnelMtu = 1280;
inline constexpr char kAdapterName[] = "QuorVane";

// This node's mesh address and the mesh range, as the tunnel device is given them.
struct TunnelAddress {
  Ipv4 address;
  Ipv4Prefix range;
};

// The coordinator's address and range texts, read before any tunnel device is made, so that a
// text that does not parse changes nothing on the host. The error names the step that would
// have used the text: the adapter's address or route command, or with netstack the userspace
// stack's address and the mesh range.
Result<TunnelAddress> ParseTunnelAddress(const std::string& ip, const std::string& cidr,
                                         bool netstack);

// Creates the adapter with the given MTU, gives it this node's address as a host address and a
// route for the mesh range; closes it again when the configuration fails. The error of a failed
// creation says how to get an adapter.
Result<std::unique_ptr<wg::TunDevice>> BringUpTun(const TunnelAddress& addr, int mtu);

// True when a configuration command's output says that what it was to create is there already
// ("already exists", "object already", any letter case).
bool AlreadyExists(std::string_view output);

}  // namespace qv::client
