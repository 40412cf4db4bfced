#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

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

std::string Bytes(const std::string& path) {
  auto r = ReadWholeFile(path);
  return r ? *r : "(" + r.error().Text() + ")";
}

// A file that a link in the state folder points at: writing our files must leave it alone.
struct Victim {
  std::string path;
  explicit Victim(const testutil::TempDir& dir) : path(dir.Join("victim")) {
    EXPECT_TRUE(WriteFileOwnerOnly(path, "precious").has_value());
    EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
  }
  void ExpectUntouched() const {
    EXPECT_EQ(Bytes(path), "precious");
    EXPECT_EQ(Mode(path), 0644u);
  }
};

TEST(FilesPosixTest, LinksAreNeverWrittenThrough) {
  testutil::TempDir dir;
  Victim victim(dir);

  // A link where the temporary state file goes is replaced, not followed.
  const std::string state = dir.Join("client.json");
  ASSERT_EQ(::symlink(victim.path.c_str(), (state + ".tmp").c_str()), 0);
  ASSERT_TRUE(ReplaceFileAtomic(state, "{\"new\":1}").has_value());
  victim.ExpectUntouched();
  EXPECT_EQ(Bytes(state), "{\"new\":1}");
  EXPECT_EQ(Mode(state), 0600u);

  // A link as the state file itself is replaced by the new file.
  ASSERT_EQ(::unlink(state.c_str()), 0);
  ASSERT_EQ(::symlink(victim.path.c_str(), state.c_str()), 0);
  ASSERT_TRUE(ReplaceFileAtomic(state, "{}").has_value());
  victim.ExpectUntouched();
  struct stat st {};
  ASSERT_EQ(::lstat(state.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A link as the control file is neither written nor read.
  const std::string control = dir.Join("control.json");
  ASSERT_EQ(::symlink(victim.path.c_str(), control.c_str()), 0);
  auto w = WriteFileOwnerOnly(control, "{\"url\":\"http://evil\"}\n");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "open " + control + ": is a symbolic link");
  EXPECT_TRUE(w.error().Is(ErrNotOwnerOnly()));
  victim.ExpectUntouched();
  auto r = ReadOwnerOnlyFile(control);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNotOwnerOnly())) << r.error().Text();
}

TEST(FilesPosixTest, SpecialAndOversizedFilesAreRefusedAtOnce) {
  testutil::TempDir dir;
  // Opening a FIFO for reading would wait for a writer that never comes; the read must fail
  // at once instead (a hang here ends in the test's time-out).
  const std::string fifo = dir.Join("control.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (auto read : {&ReadWholeFile, &ReadOwnerOnlyFile}) {
    auto r = read(fifo);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "read " + fifo + ": not a regular file");
  }
  auto w = WriteFileOwnerOnly(fifo, "{}");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(ErrNotOwnerOnly()) || w.error().Text().starts_with("open " + fifo))
      << w.error().Text();

  // A file of ours that is larger than any we write is refused, not read into memory whole.
  const std::string big = dir.Join("client.json");
  ASSERT_TRUE(WriteFileOwnerOnly(big, std::string((1 << 20) + 1, ' ')).has_value());
  auto r = ReadOwnerOnlyFile(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "read " + big + ": larger than 1048576 bytes");
  ASSERT_TRUE(WriteFileOwnerOnly(big, std::string(1 << 20, ' ')).has_value());
  EXPECT_TRUE(ReadOwnerOnlyFile(big).has_value());
}

TEST(FilesPosixTest, AStateFolderThatIsNotOursAloneIsRefused) {
  // Handing a folder or file to another user takes root.
  ASSERT_EQ(::geteuid(), 0u) << "this test needs root";
  testutil::TempDir dir;
  const std::string folder = dir.Join("state");
  ASSERT_TRUE(MakeDirAll(folder).has_value());
  ASSERT_TRUE(WriteFileOwnerOnly(folder + "/client.json", "{}").has_value());

  struct Case {
    uid_t owner;
    mode_t mode;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {0, 0700, ""},
      {0, 0755, ""},  // readable is the owner's choice; only writers can swap files
      {0, 0770,
       "state folder " + folder +
           " is writable by others (mode 0770); make it owner-only (chmod "
           "700)"},
      {0, 0703,
       "state folder " + folder +
           " is writable by others (mode 0703); make it owner-only (chmod "
           "700)"},
      {65534, 0700, "state folder " + folder + " is owned by uid 65534, not by this user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "owner " << c.owner << " mode " << std::oct << c.mode);
    ASSERT_EQ(::chown(folder.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    auto r = MakeDirAll(folder);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_TRUE(r.error().Is(ErrNotOwnerOnly()));
  }

  // A file of another user's is not trusted either.
  ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  const std::string file = folder + "/client.json";
  ASSERT_EQ(::chown(file.c_str(), 65534, 0), 0);
  auto r = ReadOwnerOnlyFile(file);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "read " + file + ": owned by uid 65534, not by this user");
  EXPECT_TRUE(r.error().Is(ErrNotOwnerOnly()));
}

}  // namespace
}  // namespace qv
