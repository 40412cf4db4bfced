// A logger whose lines a test reads back, from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace qv::testutil {

class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The logger to hand to the code under test.
  Logger& Writer() { return logger_; }

  // Every line as written, line feed included.
  std::vector<std::string> Lines() const;
  // Every line's message alone: without the tag, "quorvane: ", the time stamp and the line feed.
  std::vector<std::string> Messages() const;
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  Logger logger_;
};

}  // namespace qv::testutil
