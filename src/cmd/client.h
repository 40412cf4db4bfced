// The quorvane-client front end: `up` runs the agent in the foreground;
// `status` and `down` find a running agent through the control file beside the state file and talk
// to it over its loopback endpoint. Only ClientMain turns results into output and an exit code.
#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "client/agent.h"

namespace qv::cmd {

struct ClientEnv {
  std::ostream& out;  // what status and down print
  std::ostream& err;  // usage, flag diagnostics, final errors
  // Runs the agent for `up` until it stops; a real Agent and its Run when empty.
  std::function<Result<void>(const client::Options&, const Context&)> run_agent;
};

// args[0] is the program name. Returns the exit code: 0, 1 after an error, 2 after the usage. An
// error that Is() ErrAccessDenied() in a process without an administrator's rights is printed as
// "<command> needs an elevated console (Run as administrator): <error>".
int ClientMain(std::span<const std::string> args, ClientEnv& env);

// The thirteen-line usage text.
extern const char kClientUsage[];

// The commands; each takes the arguments after its command word.
Result<void> Up(std::span<const std::string> args, ClientEnv& env);
Result<void> StatusCommand(std::span<const std::string> args, ClientEnv& env);
Result<void> Down(std::span<const std::string> args, ClientEnv& env);

// Parses --config for status and down (parser "client").
Result<std::string> ConfigFlag(std::span<const std::string> args, std::ostream& err);

}  // namespace qv::cmd
