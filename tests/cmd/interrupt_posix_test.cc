#include "cmd/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace qv::cmd {
namespace {

TEST(InterruptTest, SignalsCancelWhileSubscribedThenDefaultsReturn) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto [ctx, cancel] = WithCancel(Context::Background());
    {
      InterruptSubscription sub(cancel);
      raise(sig);
      EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(5)));
    }
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

}  // namespace
}  // namespace qv::cmd
