#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testutil/temp_dir.h"

namespace qv {
namespace {

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Restores the process's umask when the test ends.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(FilesPosixTest, EverythingCreatedIsOwnerOnly) {
  // Even with a permissive umask the modes are owner-only.
  Umask umask(0);
  testutil::TempDir dir;
  ASSERT_TRUE(MakeDirAll(dir.Join("a/b")).has_value());
  EXPECT_EQ(Mode(dir.Join("a")), 0700u);
  EXPECT_EQ(Mode(dir.Join("a/b")), 0700u);

  ASSERT_TRUE(WriteFileOwnerOnly(dir.Join("a/b/control.json"), "{}").has_value());
  EXPECT_EQ(Mode(dir.Join("a/b/control.json")), 0600u);
  ASSERT_TRUE(ReplaceFileAtomic(dir.Join("a/b/client.json"), "{}").has_value());
  EXPECT_EQ(Mode(dir.Join("a/b/client.json")), 0600u);

  // A file that existed with a wider mode is narrowed when written.
  const std::string wide = dir.Join("a/b/wide.json");
  ASSERT_TRUE(WriteFileOwnerOnly(wide, "{}").has_value());
  ASSERT_EQ(::chmod(wide.c_str(), 0644), 0);
  ASSERT_TRUE(WriteFileOwnerOnly(wide, "{}").has_value());
  EXPECT_EQ(Mode(wide), 0600u);
  const std::string stale_tmp = dir.Join("a/b/client.json.tmp");
  ASSERT_TRUE(WriteFileOwnerOnly(stale_tmp, "{}").has_value());
  ASSERT_EQ(::chmod(stale_tmp.c_str(), 0666), 0);
  ASSERT_TRUE(ReplaceFileAtomic(dir.Join("a/b/client.json"), "{}").has_value());
  EXPECT_EQ(Mode(dir.Join("a/b/client.json")), 0600u);
}

TEST(FilesPosixTest, ErrorsCarryTheSystemMessage) {
  testutil::TempDir dir;
  const std::string file = dir.Join("plain");
  ASSERT_TRUE(WriteFileOwnerOnly(file, "x").has_value());
  auto r = ReplaceFileAtomic(file + "/client.json", "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "open " + file + "/client.json.tmp: Not a directory");
  EXPECT_FALSE(r.error().Is(ErrNotExist()));
  r = MakeDirAll(file);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "mkdir " + file + ": Not a directory");
}

}  // namespace
}  // namespace qv
