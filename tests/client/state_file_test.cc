/*
 * Checks the client's JSON state file: the exact bytes EncodeConfig produces, what LoadConfig
 * accepts, and how SaveConfig puts the file on disk. Files are written into temporary folders and
 * read back. Outside Windows the permissions count as well, both those that SaveConfig sets and
 * those it demands of a folder that already exists. The last tests change the working folder and
 * an environment variable, which belong to the whole process, so those need care.
 */
#include "client/state_file.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "testutil/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#endif

namespace qv::client {
namespace {

TEST(StateFileTest, WritesExactBytes) {
  FileConfig c;
  c.server_url = "http://h:8080/a?b=<c>&d";
  c.auth_key = "k\"\\";
  // U+2028 is written as an escape, and the lone byte 0xff, which is not UTF-8, becomes the
  // replacement character U+FFFD (ef bf bd).
  c.hostname = "desk\xe2\x80\xa8\xff";
  c.private_key = "";
  EXPECT_EQ(EncodeConfig(c),
            "{\n"
            "  \"server\": \"http://h:8080/a?b=\\u003cc\\u003e\\u0026d\",\n"
            "  \"authKey\": \"k\\\"\\\\\",\n"
            "  \"hostname\": \"desk\\u2028\xef\xbf\xbd\",\n"
            "  \"privateKey\": \"\"\n"
            "}\n");
  // While empty, these four fields were left out of the text altogether, unlike hostname and
  // privateKey, which are written even when empty.
  c.node_id = "0a";
  c.token = "t";
  c.address = "10.7.0.2";
  c.cidr = "10.7.0.0/24";
  EXPECT_EQ(EncodeConfig(c).substr(EncodeConfig(c).find("\"privateKey\"")),
            "\"privateKey\": \"\",\n"
            "  \"nodeId\": \"0a\",\n"
            "  \"token\": \"t\",\n"
            "  \"address\": \"10.7.0.2\",\n"
            "  \"cidr\": \"10.7.0.0/24\"\n"
            "}\n");
}

TEST(StateFileTest, ReadRules) {
  testutil::TempDir dir;
  const std::string path = dir.Join("client.json");
  // A missing file gives an empty configuration, not an error; an empty file, in the table below,
  // does fail.
  auto missing = LoadConfig(path);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->server_url, "");

  struct Case {
    const char* text;
    bool ok;
    const char* server;
    const char* node;
  };
  // Member names match in any letter case, unknown members are ignored, and null leaves the field
  // empty. A number where a string belongs fails the load.
  const Case cases[] = {
      {R"({"SERVER":"s","NodeId":"n","extra":1})", true, "s", "n"},
      {R"({"server":null,"nodeId":"n"})", true, "", "n"},
      {"", false, "", ""},
      {"{", false, "", ""},
      {R"({"server":5})", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(WriteFileOwnerOnly(path, c.text));
    auto got = LoadConfig(path);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->server_url, c.server);
      EXPECT_EQ(got->node_id, c.node);
    }
  }
}

TEST(StateFileTest, SaveCreatesFolderReplacesAtomicallyAndLeavesNoTemp) {
  testutil::TempDir dir;
  const std::string path = dir.Join("a/b/client.json");
  FileConfig c;
  c.server_url = "one";
  ASSERT_TRUE(SaveConfig(path, c));
  c.server_url = "two";
  ASSERT_TRUE(SaveConfig(path, c));
  EXPECT_EQ(LoadConfig(path)->server_url, "two");
  EXPECT_TRUE(ReadWholeFile(path + ".tmp").error().Is(ErrNotExist()));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds. The file contains keys, so only its
  // owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

#ifndef _WIN32
// The default on Linux is a bare "client.json": its folder is wherever the client was started,
// and that folder must be ours as much as any state folder named in full.
TEST(StateFileTest, AStateFileInTheWorkingFolderHasItsFolderChecked) {
  testutil::TempDir dir;
  const std::string folder = dir.Join("work");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::filesystem::path before = std::filesystem::current_path();
  // Goes back to the old working folder even when an ASSERT leaves the test early. It is declared
  // after dir, so it is destroyed first and the process has left the temporary folder before dir's
  // destructor runs.
  struct Back {
    std::filesystem::path to;
    ~Back() { std::filesystem::current_path(to); }
  } back{before};
  std::filesystem::current_path(folder);

  FileConfig c;
  c.server_url = "one";
  // Both spellings name the same file, and the error must repeat the path as it was given.
  for (const char* path : {"client.json", "./client.json"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    auto saved = SaveConfig(path, c);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().Is(ErrNotOwnerOnly()));
    EXPECT_EQ(saved.error().Text(),
              std::string("state file ") + path +
                  " is in the working folder, which is not ours alone; give --config a path in a "
                  "folder of the user running the client: state folder " +
                  folder + " is writable by others (mode 0777); make it owner-only (chmod 700)");
    // The folder is checked before anything is written, so a refused save leaves no file.
    EXPECT_FALSE(std::filesystem::exists(dir.Join("work/client.json")));

    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    ASSERT_TRUE(SaveConfig(path, c));
    EXPECT_EQ(LoadConfig(path)->server_url, "one");
    EXPECT_TRUE(std::filesystem::exists(dir.Join("work/client.json")));
    // Otherwise the next spelling would find this file when it checks that the refused save left
    // none.
    std::filesystem::remove(dir.Join("work/client.json"));
  }
}
#endif

TEST(StateFileTest, DefaultPathFollowsProgramData) {
#ifdef _WIN32
  // On Windows an empty value removes the variable.
  _putenv_s("ProgramData", "");
  EXPECT_EQ(DefaultConfigPath(), "client.json");
  _putenv_s("ProgramData", "C:\\ProgramData\\");
  EXPECT_EQ(DefaultConfigPath(), "C:\\ProgramData\\QuorVane\\client.json");
#else
  unsetenv("ProgramData");
  EXPECT_EQ(DefaultConfigPath(), "client.json");
  // The doubled slash and the one at the end must not show up in the result.
  setenv("ProgramData", "/var/lib//pd/", 1);
  EXPECT_EQ(DefaultConfigPath(), "/var/lib/pd/QuorVane/client.json");
  unsetenv("ProgramData");
#endif
}

}  // namespace
}  // namespace qv::client
