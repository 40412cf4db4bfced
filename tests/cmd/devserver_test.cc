#include "cmd/devserver.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace qv::cmd {
namespace {

// -node-timeout has always taken what the C library's integer parsing takes: leading white
// space and a sign are fine, anything after the digits or a negative value is not.
TEST(DevserverTest, NodeTimeoutValues) {
  struct Case {
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"30", true},
      {"007", true},
      {" \t\n\v\f\r5", true},
      {"+5", true},
      {"-0", true},
      {"2147483647", true},
      {"", false},
      {"   ", false},
      {"x", false},
      {"5 ", false},
      {"5s", false},
      {"1.5", false},
      {"0x10", false},
      {"-1", false},
      {"- 5", false},
      {"+-5", false},
      {"2147483648", false},
      {"-2147483648", false},
      {std::string("5\0", 2), false},
  };
  // The context has ended before the servers start, so an accepted value starts them on free
  // ports and stops them at once.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    const std::vector<std::string> args = {
        "quorvane-devserver", "-listen", "127.0.0.1:0",   "-relay-listen", "127.0.0.1:0",
        "-auth-key",          "dev-key", "-node-timeout", c.value};
    std::ostringstream err;
    const int code = DevserverMain(args, err, ctx);
    if (c.ok) {
      EXPECT_EQ(code, 0) << err.str();
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(err.str(), "invalid -node-timeout " + Quote(c.value) + ": want whole seconds\n");
    }
  }
}

// Short auth keys are refused at start, before anything listens.
TEST(DevserverTest, AuthKeysHaveAMinimumLength) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  struct Case {
    std::vector<std::string> keys;
    std::string err;  // "" when the server starts
  };
  const Case cases[] = {
      {{"e2e-key"}, ""},
      {{"123456"}, ""},
      {{"12345"}, "an -auth-key must have at least 6 characters\n"},
      {{"demo-key", ""}, "an -auth-key must have at least 6 characters\n"},
      {{}, "at least one -auth-key is required\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.empty() ? "none" : c.keys.back());
    std::vector<std::string> args = {"quorvane-devserver", "-listen", "127.0.0.1:0",
                                     "-relay-listen", "127.0.0.1:0"};
    for (const auto& k : c.keys) {
      args.push_back("-auth-key");
      args.push_back(k);
    }
    std::ostringstream err;
    const int code = DevserverMain(args, err, ctx);
    if (c.err.empty()) {
      EXPECT_EQ(code, 0) << err.str();
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(err.str(), c.err);
    }
  }
}

}  // namespace
}  // namespace qv::cmd
