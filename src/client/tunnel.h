// The tunnel device the engine runs over: the userspace TCP/IP stack (nothing on the host changes),
// or an adapter named "QuorVane" given this node's address as a host address and a route for the
// mesh range.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wg/tun.h"

namespace qv::client {

inline constexpr int kTunnelMTU = 1280;
inline constexpr char kAdapterName[] = "QuorVane";

// Creates the adapter with the given MTU and configures it; closes it again when the configuration
// fails. The error of a failed creation says how to get an adapter.
Result<std::unique_ptr<wg::TunDevice>> BringUpTUN(const std::string& ip, const std::string& cidr,
                                                  int mtu);

// True when a configuration command's output says that what it was to create is there already
// ("already exists", "object already", any letter case).
bool AlreadyExists(std::string_view output);

}  // namespace qv::client
