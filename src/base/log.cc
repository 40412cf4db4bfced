#include "base/log.h"

#include <cstdarg>
#include <ctime>
#include <utility>
#include <vector>

namespace qv {

Logger::Logger(std::FILE* out, std::string tag)
    : tag_(std::move(tag)),
      sink_([out](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), out);
        std::fflush(out);
      }),
      now_([] { return std::chrono::system_clock::now(); }) {}

Logger::Logger(Sink sink, std::string tag, WallClock now)
    : tag_(std::move(tag)), sink_(std::move(sink)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::string Logger::FormatLine(std::chrono::system_clock::time_point t,
                               std::string_view message) const {
  std::tm tm = LocalTime(std::chrono::system_clock::to_time_t(t));
  char stamp[96];  // room for any int fields, so the compiler sees no truncation
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(tag_.size() + 30 + message.size());
  line.append(tag_);
  line.append("quorvane: ");
  line.append(stamp);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void Logger::Log(std::string_view message) {
  std::string line = FormatLine(now_(), message);
  std::lock_guard lock(mu_);
  sink_(line);
}

void Logger::Logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(copy);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(copy);
    Log(std::string_view(small, static_cast<size_t>(n)));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, copy);
  va_end(copy);
  Log(std::string_view(big.data(), static_cast<size_t>(n)));
}

}  // namespace qv
