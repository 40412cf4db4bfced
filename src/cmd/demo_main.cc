#include <iostream>
#include <string>
#include <vector>

#include "cmd/args.h"
#include "cmd/demo.h"
#include "cmd/interrupt.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = qv::cmd::ProgramArgs(argc, argv);
  auto [ctx, cancel] = qv::WithCancel(qv::Context::Background());
  qv::cmd::InterruptSubscription interrupt(cancel);
  return qv::cmd::DemoMain(args, std::cout, std::cerr, ctx);
}
