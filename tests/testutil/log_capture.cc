#include "testutil/log_capture.h"

#include <string_view>

namespace qv::testutil {

LogCapture::LogCapture()
    : logger_([this](std::string_view line) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }) {}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Messages() const {
  // "quorvane: " (10), "YYYY/MM/DD HH:MM:SS " (20), the message, "\n".
  constexpr std::string_view kName = "quorvane: ";
  constexpr size_t kStamp = 20;
  std::vector<std::string> out;
  for (const auto& l : Lines()) {
    size_t begin = l.find(kName);
    begin = begin == std::string::npos ? 0 : begin + kName.size() + kStamp;
    size_t end = l.ends_with('\n') ? l.size() - 1 : l.size();
    out.push_back(begin < end ? l.substr(begin, end - begin) : std::string());
  }
  return out;
}

size_t LogCapture::Size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

}  // namespace qv::testutil
