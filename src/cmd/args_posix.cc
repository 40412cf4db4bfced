#include <signal.h>

#include "cmd/args.h"

namespace qv::cmd {

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  // A write to a pipe whose reader has gone (a log piped into a pager that quit) must fail as
  // a write, not end the process by a signal before the agent has cleaned up: the control file
  // would stay behind and the tunnel would be torn down by no one.
  ::signal(SIGPIPE, SIG_IGN);
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace qv::cmd
