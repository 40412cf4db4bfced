// The quorvane-devserver front end: a coordinator on HTTP and the relay on UDP, for tests, the
// demo and anyone trying the client. Runs until ctx ends.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "base/context.h"

namespace qv::cmd {

// args[0] is the program name. Returns the exit code: 0 after an orderly stop, 1 on an error.
int DevserverMain(std::span<const std::string> args, std::ostream& err, const Context& ctx);

}  // namespace qv::cmd
