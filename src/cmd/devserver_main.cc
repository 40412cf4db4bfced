#include <iostream>
#include <string>
#include <vector>

#include "cmd/args.h"
#include "cmd/devserver.h"
#include "cmd/interrupt.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = qv::cmd::ProgramArgs(argc, argv);
  auto [ctx, cancel] = qv::WithCancel(qv::Context::Background());
  qv::cmd::InterruptSubscription interrupt(cancel);
  return qv::cmd::DevserverMain(args, std::cerr, ctx);
}
