#include "base/process.h"

namespace qv {

std::string WindowsCommandLine(std::span<const std::string> argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line.push_back(' ');
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line.append(arg);
      continue;
    }
    line.push_back('"');
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes are literal unless a double quote follows: then each must be doubled
      // and the quote escaped.
      line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
      backslashes = 0;
      line.push_back(c);
    }
    // The closing quote follows, so trailing backslashes are doubled too.
    line.append(2 * backslashes, '\\');
    line.push_back('"');
  }
  return line;
}

}  // namespace qv
