/*
 * Takes the arguments from the process's wide command line and converts each to UTF-8, falling
 * back to argv when Windows cannot split that line.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "base/text_windows.h"
#include "cmd/args.h"

namespace qv::cmd {

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  SetConsoleOutputCP(CP_UTF8);
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(Utf8FromWide(wide[i]));
  // The array and its strings are one block, freed together.
  LocalFree(wide);
  return args;
}

}  // namespace qv::cmd
