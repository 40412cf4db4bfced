// quorvane-demo: a client like `quorvane-client up --netstack` that also shows traffic crossing the
// mesh. It runs the agent with the userspace stack and, once the first synchronisation has
// succeeded, pings every peer's mesh address through the stack's network handle once a second,
// printing each answer.
// `quorvane-client status` and `down` work on it as on any client.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "base/context.h"

namespace qv::cmd {

// args[0] is the program name. Returns the exit code.
int DemoMain(std::span<const std::string> args, std::ostream& out, std::ostream& err,
             const Context& ctx);

}  // namespace qv::cmd
