#include <gtest/gtest.h>

#include "base/process.h"

namespace qv {
namespace {

TEST(ProcessPosixTest, SearchesPathAndGivesEmptyInput) {
  // "sh" has no slash, so it comes from PATH; cat returns at once because input is empty.
  ProcessResult r = RunProcess("sh", {"-c", "cat; echo \"$0|$1\"", "a b", "c;d"});
  EXPECT_FALSE(r.error.has_value()) << r.error->Text();
  EXPECT_EQ(r.output, "a b|c;d\n");
}

TEST(ProcessPosixTest, ReportsASignalAndAnUnknownProgram) {
  ProcessResult r = RunProcess("/bin/sh", {"-c", "echo partial; kill -KILL $$"});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Text(), "signal: Killed");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.output, "partial\n");

  r = RunProcess("qv-no-such-program-anywhere", {});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Text(), "start qv-no-such-program-anywhere: No such file or directory");
}

}  // namespace
}  // namespace qv
