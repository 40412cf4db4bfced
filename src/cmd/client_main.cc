#include <iostream>
#include <string>
#include <vector>

#include "cmd/client.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  qv::cmd::ClientEnv env{std::cout, std::cerr, nullptr};
  return qv::cmd::ClientMain(args, env);
}
