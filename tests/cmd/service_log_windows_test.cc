#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "cmd/service_log_windows.h"
#include "testutil/temp_dir.h"

namespace qv::cmd {
namespace {

std::string Read(const std::string& path) {
  auto r = ReadWholeFile(path);
  return r ? *r : std::string("(missing)");
}

TEST(ServiceLogWindowsTest, CapsEachFileAndKeepsOneRotation) {
  testutil::TempDir tmp;
  const std::string path = tmp.Join("state") + "\\quorvane.log";
  ServiceLog log(100);
  // Lines from before the run knew its folder wait for the file.
  log.Write("early line\n");
  ASSERT_TRUE(log.Open(path).has_value());
  EXPECT_EQ(Read(path), "early line\n");

  std::string all = "early line\n";
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::string line = "line " + std::to_string(100 + i) + " of the run, thirty b\n";
    ASSERT_EQ(line.size(), 30u);
    log.Write(line);
    all += line;
    EXPECT_LE(Read(path).size(), 100u);
  }
  // The newest lines are in the file, the ones just before in ".1", in order; older ones are
  // gone and there is no second rotation.
  const std::string now = Read(path);
  const std::string before = Read(path + ".1");
  EXPECT_LE(before.size(), 100u);
  EXPECT_TRUE(all.ends_with(before + now)) << before << now;
  EXPECT_EQ(now,
            "line 117 of the run, thirty b\nline 118 of the run, thirty b\nline 119 of the run, "
            "thirty b\n");
  EXPECT_EQ(Read(path + ".2"), "(missing)");

  // The next run starts a new file and keeps this one as ".1".
  log.Close();
  ServiceLog next(100);
  ASSERT_TRUE(next.Open(path).has_value());
  next.Write("next run\n");
  EXPECT_EQ(Read(path), "next run\n");
  EXPECT_EQ(Read(path + ".1"), now);
  // Owner-only like the state file: it reads back through the owner-only check.
  EXPECT_TRUE(ReadOwnerOnlyFile(path).has_value());
}

TEST(ServiceLogWindowsTest, TheLogLiesBesideTheStateFile) {
  EXPECT_EQ(ServiceLogPath("C:\\ProgramData\\QuorVane\\client.json"),
            "C:\\ProgramData\\QuorVane\\quorvane.log");
  EXPECT_EQ(ServiceLogPath("client.json"), "quorvane.log");
}

}  // namespace
}  // namespace qv::cmd
