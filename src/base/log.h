// The line logger of the agent and the WireGuard engine.
//
// Each line is the tag (if any), "quorvane: ", the local time as "YYYY/MM/DD HH:MM:SS", a space,
// the message and a line feed (not doubled when the message already ends with one). The agent
// logs untagged to standard error; the engine uses tags "ERROR: " and "DEBUG: " on standard
// output. Each line reaches its destination in one write, so lines from several threads never
// interleave. Never pass a secret to a logger.
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

// printf-style format checking. GCC gets the "gnu_printf" archetype because on mingw plain
// "printf" checks the Microsoft runtime's formats, while our C++ runtime there formats like glibc
// (%zu, %lld); clang knows only "printf".
#if defined(__GNUC__) && !defined(__clang__)
#define QV_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define QV_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

namespace qv {

// The calendar time of t in the machine's local time zone (thread-safe; one file per platform).
std::tm LocalTime(std::time_t t);

class Logger {
 public:
  // Receives each finished line, line feed included. Called under the logger's mutex.
  using Sink = std::function<void(std::string_view line)>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to out (stderr by default) and flushes after each line. out is not owned.
  explicit Logger(std::FILE* out = stderr, std::string tag = "");
  explicit Logger(Sink sink, std::string tag = "", WallClock now = {});

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(std::string_view message);
  void Logf(const char* format, ...) QV_PRINTF_FORMAT(2, 3);

  // The line Log would write at time t, for callers that format elsewhere and for tests.
  std::string FormatLine(std::chrono::system_clock::time_point t, std::string_view message) const;

 private:
  std::string tag_;
  Sink sink_;
  WallClock now_;
  std::mutex mu_;  // orders lines from several threads
};

}  // namespace qv
