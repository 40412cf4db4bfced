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

}  // namespace
}  // namespace qv
