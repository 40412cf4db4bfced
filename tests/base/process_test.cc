#include "base/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/temp_dir.h"

namespace qv {
namespace {

// Built beside this test; prints "out", "err", then each argument after the first in brackets, and
// exits with the first.
const std::string kEchoArgs = QV_ECHO_ARGS;

std::string Echoed(const std::vector<std::string>& args) {
  std::string out = "out\nerr\n";
  for (size_t i = 1; i < args.size(); ++i) out += "[" + args[i] + "]\n";
  return out;
}

TEST(ProcessTest, WindowsCommandLineQuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  };
  const Case cases[] = {
      {{"netsh", "interface", "ipv4"}, "netsh interface ipv4"},
      {{"C:\\Program Files\\x.exe", "a"}, "\"C:\\Program Files\\x.exe\" a"},
      {{"p", ""}, "p \"\""},
      {{"p", "name=Quor Vane"}, "p \"name=Quor Vane\""},
      {{"p", "tab\there"}, "p \"tab\there\""},
      {{"p", "say \"hi\""}, "p \"say \\\"hi\\\"\""},
      {{"p", "a\"b"}, "p \"a\\\"b\""},
      // Backslashes stay single unless a quote follows them.
      {{"p", "C:\\dir\\file"}, "p C:\\dir\\file"},
      {{"p", "C:\\my dir\\"}, "p \"C:\\my dir\\\\\""},
      {{"p", "a\\\"b"}, "p \"a\\\\\\\"b\""},
      {{"p", "a\\\\ b"}, "p \"a\\\\ b\""},
      {{"p", "\xc3\xbc"}, "p \xc3\xbc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(WindowsCommandLine(c.argv), c.line);
  }
}

TEST(ProcessTest, PassesEveryArgumentIntactAndCollectsBothStreamsInOrder) {
  const std::vector<std::string> args = {
      "0",          "interface", "name=Quor Vane", "",
      "say \"hi\"", "C:\\dir\\", "C:\\my dir\\",   "a\\\"b",
      "tab\there",  "*.json",    "$HOME;`x`|&",    "\xc3\xbc\xe2\x82\xac"};
  ProcessResult r = RunProcess(kEchoArgs, args);
  EXPECT_FALSE(r.error.has_value()) << r.error->Text();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, Echoed(args));
}

TEST(ProcessTest, NonZeroExitKeepsTheOutput) {
  ProcessResult r = RunProcess(kEchoArgs, {"3", "object already exists"});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Text(), "exit status 3");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, "out\nerr\n[object already exists]\n");
}

TEST(ProcessTest, ProgramThatCannotStart) {
  testutil::TempDir dir;
  const std::string missing = dir.Join("no-such-program");
  ProcessResult r = RunProcess(missing, {"0"});
  ASSERT_TRUE(r.error.has_value());
  const std::string prefix = "start " + missing + ": ";
  EXPECT_EQ(r.error->Text().substr(0, prefix.size()), prefix);
  EXPECT_GT(r.error->Text().size(), prefix.size());
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace qv
