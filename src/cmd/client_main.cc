#include <iostream>
#include <string>
#include <vector>

#include "cmd/args.h"
#include "cmd/client.h"
#include "cmd/service.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = qv::cmd::ProgramArgs(argc, argv);
  qv::cmd::ClientEnv env{std::cout, std::cerr, nullptr};
  return qv::cmd::ServiceOrClientMain(args, env);
}
