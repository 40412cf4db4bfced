#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/process.h"
#include "testutil/temp_dir.h"

namespace qv {
namespace {

std::wstring Wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Makes a folder the working folder for the life of the object.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& path) {
    GetCurrentDirectoryW(MAX_PATH, old_);
    EXPECT_TRUE(SetCurrentDirectoryW(Wide(path).c_str())) << GetLastError();
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  ~WorkingFolder() { SetCurrentDirectoryW(old_); }

 private:
  wchar_t old_[MAX_PATH] = {};
};

TEST(ProcessWindowsTest, ProgramPathWithSpaces) {
  testutil::TempDir dir;
  const std::string folder = dir.Join("Program Files");
  ASSERT_TRUE(CreateDirectoryW(Wide(folder).c_str(), nullptr));
  const std::string program = folder + "\\echo args.exe";
  ASSERT_TRUE(CopyFileW(Wide(QV_ECHO_ARGS).c_str(), Wide(program).c_str(), TRUE)) << GetLastError();
  ProcessResult r = RunProcess(program, {"0", "x y"});
  EXPECT_FALSE(r.error.has_value()) << r.error->Text();
  EXPECT_EQ(r.output, "out\nerr\n[x y]\n");
}

// Every form that Windows would complete against the working folder (or the working folder's
// drive) is refused, although a program of that name is right there to be started: a system
// tool must never be taken from wherever the client happens to be started.
TEST(ProcessWindowsTest, RefusesAProgramPathThatIsNotAbsolute) {
  testutil::TempDir dir;
  ASSERT_TRUE(CreateDirectoryW(Wide(dir.Join("sub")).c_str(), nullptr));
  for (const char* name : {"netsh.exe", "sub\\netsh.exe"}) {
    ASSERT_TRUE(CopyFileW(Wide(QV_ECHO_ARGS).c_str(), Wide(dir.Join(name)).c_str(), TRUE))
        << GetLastError();
  }
  WorkingFolder cwd(dir.Path());
  const std::string drive = dir.Path().substr(0, 2);                // "C:"
  const std::string rooted = dir.Path().substr(2) + "\\netsh.exe";  // "\...\netsh.exe"
  const std::string relative[] = {
      "netsh.exe",
      ".\\netsh.exe",
      "sub\\netsh.exe",
      "sub/netsh.exe",
      drive + "netsh.exe",
      rooted,
      "..\\" + dir.Path().substr(dir.Path().rfind('\\') + 1) + "\\netsh.exe"};
  for (const std::string& program : relative) {
    SCOPED_TRACE(program);
    ProcessResult r = RunProcess(program, {"0", "ran"});
    EXPECT_EQ(r.error ? r.error->Text() : "started", "start " + program + ": not an absolute path");
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.output, "");
  }

  // The same programs named by their full paths, drive or UNC-style device form, do start.
  const std::string absolute[] = {dir.Join("netsh.exe"), dir.Join("sub\\netsh.exe"),
                                  "\\\\?\\" + dir.Join("netsh.exe")};
  for (const std::string& program : absolute) {
    SCOPED_TRACE(program);
    ProcessResult r = RunProcess(program, {"0", "ran"});
    EXPECT_FALSE(r.error.has_value()) << r.error->Text();
    EXPECT_EQ(r.output, "out\nerr\n[ran]\n");
  }
}

}  // namespace
}  // namespace qv
