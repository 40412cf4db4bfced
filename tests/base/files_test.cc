#include "base/files.h"

#include <gtest/gtest.h>

#include <string>

#include "testutil/temp_dir.h"

namespace qv {
namespace {

using testutil::TempDir;

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(FilesTest, MissingFileIsRecognisableAndNamesPath) {
  TempDir dir;
  for (const std::string& path : {dir.Join("absent.json"), dir.Join("no/such/folder.json")}) {
    SCOPED_TRACE(path);
    auto r = ReadWholeFile(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrNotExist()));
    EXPECT_TRUE(StartsWith(r.error().Text(), "open " + path + ": ")) << r.error().Text();
    // The system's own words follow, not the sentinel's.
    EXPECT_EQ(r.error().Text().find("file does not exist"), std::string::npos);
  }
  // Reading a folder fails, but not as a missing file.
  auto r = ReadWholeFile(dir.Path());
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().Is(ErrNotExist())) << r.error().Text();
}

TEST(FilesTest, WritesAndReadsBytesExactly) {
  TempDir dir;
  // Line ends, NUL and high bytes pass untouched (no text-mode translation), and content
  // larger than one read buffer comes back whole.
  std::string data = std::string("a\r\nb\nc\0d\xff\xfe", 10);
  for (int i = 0; i < 5000; ++i) data += "0123456789";
  const std::string path = dir.Join("data.bin");
  ASSERT_TRUE(WriteFileOwnerOnly(path, data).has_value());
  auto back = ReadWholeFile(path);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, data);

  // Writing in place truncates longer old content; an empty file reads as empty.
  ASSERT_TRUE(WriteFileOwnerOnly(path, "short").has_value());
  EXPECT_EQ(ReadWholeFile(path).value(), "short");
  ASSERT_TRUE(WriteFileOwnerOnly(path, "").has_value());
  EXPECT_EQ(ReadWholeFile(path).value(), "");
}

TEST(FilesTest, ReplaceFileAtomicLeavesOnlyTheNewFile) {
  TempDir dir;
  const std::string path = dir.Join("state.json");
  ASSERT_TRUE(ReplaceFileAtomic(path, "first").has_value());
  EXPECT_EQ(ReadWholeFile(path).value(), "first");

  // A temporary file left behind by a crash is overwritten and gone afterwards.
  ASSERT_TRUE(WriteFileOwnerOnly(path + ".tmp", "stale stale stale").has_value());
  ASSERT_TRUE(ReplaceFileAtomic(path, "second").has_value());
  EXPECT_EQ(ReadWholeFile(path).value(), "second");
  EXPECT_TRUE(ReadWholeFile(path + ".tmp").error().Is(ErrNotExist()));
}

TEST(FilesTest, ReplaceFileAtomicFailuresRemoveTheTemporary) {
  TempDir dir;
  // The target is a folder: the rename fails after the temporary file was written.
  const std::string target = dir.Join("taken");
  ASSERT_TRUE(MakeDirAll(target).has_value());
  auto r = ReplaceFileAtomic(target, "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(StartsWith(r.error().Text(), "rename " + target + ".tmp " + target + ": "))
      << r.error().Text();
  EXPECT_TRUE(ReadWholeFile(target + ".tmp").error().Is(ErrNotExist()));

  // A missing folder: nothing can be written, and the error says where.
  const std::string orphan = dir.Join("missing/state.json");
  r = ReplaceFileAtomic(orphan, "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNotExist()));
  EXPECT_TRUE(StartsWith(r.error().Text(), "open " + orphan + ".tmp: ")) << r.error().Text();
}

TEST(FilesTest, MakeDirAllCreatesParentsAndAcceptsExistingFolders) {
  TempDir dir;
  const std::string deep = dir.Join("a/b/c");
  ASSERT_TRUE(MakeDirAll(deep).has_value());
  ASSERT_TRUE(WriteFileOwnerOnly(dir.Join("a/b/c/f"), "x").has_value());
  EXPECT_TRUE(MakeDirAll(deep).has_value());
  EXPECT_TRUE(MakeDirAll(dir.Join("a/b")).has_value());
  EXPECT_TRUE(MakeDirAll(deep + "/").has_value());  // trailing separator
  EXPECT_TRUE(MakeDirAll("").has_value());          // the current folder

  // Non-ASCII names pass through the UTF-8 interface intact.
  const std::string named = dir.Join("Zw\xc3\xb6lf \xe2\x82\xac/sub");
  ASSERT_TRUE(MakeDirAll(named).has_value());
  ASSERT_TRUE(ReplaceFileAtomic(named + "/f.json", "\xc3\xbc").has_value());
  EXPECT_EQ(ReadWholeFile(dir.Join("Zw\xc3\xb6lf \xe2\x82\xac/sub/f.json")).value(), "\xc3\xbc");

  // A file in the way, as the folder itself or as a parent.
  const std::string file = dir.Join("plain");
  ASSERT_TRUE(WriteFileOwnerOnly(file, "x").has_value());
  for (const std::string& path : {file, dir.Join("plain/below")}) {
    SCOPED_TRACE(path);
    auto r = MakeDirAll(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(StartsWith(r.error().Text(), "mkdir " + file + ": ")) << r.error().Text();
  }
}

TEST(FilesTest, RemoveFileQuietlyIgnoresMissingFiles) {
  TempDir dir;
  const std::string path = dir.Join("control.json");
  ASSERT_TRUE(WriteFileOwnerOnly(path, "{}").has_value());
  RemoveFileQuietly(path);
  EXPECT_TRUE(ReadWholeFile(path).error().Is(ErrNotExist()));
  RemoveFileQuietly(path);
  RemoveFileQuietly(dir.Join("never/was"));
}

}  // namespace
}  // namespace qv
