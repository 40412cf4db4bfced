#include "cmd/args.h"

namespace qv::cmd {

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace qv::cmd
