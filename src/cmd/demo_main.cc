#include <iostream>
#include <string>
#include <vector>

#include "cmd/demo.h"
#include "cmd/interrupt.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto [ctx, cancel] = qv::WithCancel(qv::Context::Background());
  qv::cmd::InterruptSubscription interrupt(cancel);
  return qv::cmd::DemoMain(args, std::cout, std::cerr, ctx);
}
