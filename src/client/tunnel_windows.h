// Windows only: the two netsh commands that give the adapter this node's address and a route
// for the mesh range.
#pragma once

#include <string>

#include "base/error.h"
#include "client/tunnel.h"

namespace qv::client {

// netsh.exe in the system folder, by its full path. This is the only netsh the client runs:
// never one found on the search path or in the working folder.
Result<std::string> SystemNetsh();

// Gives the adapter `name` this node's address as a host address (mask 255.255.255.255, no
// gateway) and then a route for the mesh range through it, active until the adapter goes away,
// by running the system folder's netsh.exe twice. Both come from the coordinator, parsed
// (ParseTunnelAddress) before the adapter was made, and each reaches the command line as an
// argument of its own. A command that fails because what it creates is there already
// (AlreadyExists) counts as done; any other failure of the address command ends the
// configuration before the route is added.
Result<void> ConfigureWindows(const std::string& name, const TunnelAddress& addr);

// The same with `netsh` (a full path) run in place of the system's, so that tests can run a
// stand-in.
Result<void> ConfigureWindows(const std::string& name, const TunnelAddress& addr,
                              const std::string& netsh);

}  // namespace qv::client
