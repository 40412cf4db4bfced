// The state folder's files on Windows: what the client refuses to take from them.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "client/control_file.h"
#include "client/keys.h"
#include "client/state_file.h"
#include "testutil/dacl_windows.h"
#include "testutil/temp_dir.h"

namespace qv::client {
namespace {

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(StateFolderWindowsTest, AKeyOthersMayHaveWrittenIsNotUsed) {
  testutil::TempDir dir;
  const std::string path = dir.Join("QuorVane\\client.json");
  auto first = LoadKeys({path, "http://h:8080", "k1"});
  ASSERT_TRUE(first) << first.error().Text();
  const std::string stored = ReadWholeFile(path).value();

  // Everyone may now change the file, so its key may be someone else's.
  testutil::SetDacl(path, L"D:(A;;FA;;;WD)");
  auto again = LoadKeys({path, "", ""});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrNotOwnerOnly()));
  EXPECT_TRUE(StartsWith(again.error().Text(), "open " + path + ": the file can be changed by "))
      << again.error().Text();
  auto loaded = LoadConfig(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Text(), again.error().Text());
  // Refused, not replaced: the file is left for an administrator to look at.
  EXPECT_EQ(ReadWholeFile(path).value(), stored);
}

TEST(StateFolderWindowsTest, AKeyOthersMayReadIsShutAndSaidSo) {
  testutil::TempDir dir;
  const std::string path = dir.Join("QuorVane\\client.json");
  auto first = LoadKeys({path, "http://h:8080", "k1"});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->repaired, "");

  // Everyone may read the file, so its keys may have leaked; no one else may change it.
  testutil::SetDacl(path, L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)");
  auto again = LoadKeys({path, "", ""});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->cfg.private_key, first->cfg.private_key);
  EXPECT_TRUE(StartsWith(again->repaired, path + ": the file could be read by "))
      << again->repaired;
  EXPECT_NE(again->repaired.find("(S-1-1-0); its access list is reset to SYSTEM and "
                                 "Administrators only"),
            std::string::npos)
      << again->repaired;

  // Shut for good: the next start has nothing to say.
  auto third = LoadKeys({path, "", ""});
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(third->repaired, "");
}

TEST(StateFolderWindowsTest, AControlFileOthersMayHaveWrittenIsNotRead) {
  testutil::TempDir dir;
  const std::string config = dir.Join("QuorVane\\client.json");
  ASSERT_TRUE(MakeDirAll(dir.Join("QuorVane")).has_value());
  ASSERT_TRUE(WriteControl(config, "http://127.0.0.1:52000", "s3cret").has_value());
  ASSERT_TRUE(ReadControlUrl(config).has_value());
  testutil::SetDacl(ControlPath(config), L"D:(A;;FA;;;WD)");
  auto url = ReadControlUrl(config);
  ASSERT_FALSE(url);
  EXPECT_TRUE(url.error().Is(ErrNotOwnerOnly()));
  EXPECT_TRUE(StartsWith(url.error().Text(),
                         "open " + ControlPath(config) + ": the file can be changed by "))
      << url.error().Text();
}

}  // namespace
}  // namespace qv::client
