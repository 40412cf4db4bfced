// quorvane-client under a service manager. ServiceOrClientMain is ClientMain as a console runs
// it; when a service manager started the process for `up`, the same run also tells that
// manager how it goes: on Linux systemd's notify protocol, on Windows the Service Control
// Manager's states. Commands, flags, texts and exit codes stay those of ClientMain.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/client.h"

namespace qv::cmd {

int ServiceOrClientMain(std::span<const std::string> args, ClientEnv& env);

// Linux: sends state ("READY=1", "STOPPING=1") as one datagram to the notify socket, a path
// or, written with a leading '@', an abstract socket name.
Result<void> SendNotify(const std::string& socket, std::string_view state);

}  // namespace qv::cmd
