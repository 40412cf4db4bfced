// Windows only: the log file of a run that has no console (the service). Lines go to
// quorvane.log in the state folder, owner-only like the state file; when the next line would
// take the file past its cap, the file becomes quorvane.log.1 (replacing the one before) and a
// new file begins, so the log never holds more than twice the cap. Opening it for a run starts
// a new file the same way, keeping the previous run's lines in quorvane.log.1.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace qv::cmd {

inline constexpr uint64_t kServiceLogCap = 4u << 20;
inline constexpr size_t kServiceLogPendingCap = 64u << 10;

// The log file for a state file: quorvane.log in its folder.
std::string ServiceLogPath(const std::string& config_path);

// Thread-safe: lines from the agent, the engine and the front end arrive from several threads.
class ServiceLog {
 public:
  explicit ServiceLog(uint64_t cap = kServiceLogCap) : cap_(cap) {}
  ~ServiceLog();
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  // Makes the state folder if need be (owner-only), moves an existing log to ".1" and starts
  // a new one; lines written before are written now. A file already open is closed first.
  Result<void> Open(const std::string& path);
  bool IsOpen() const;
  // One whole line, line feed included. Before Open, lines wait in memory (up to a cap, the
  // oldest kept); a line that cannot be written is dropped, since there is nowhere to say so.
  void Write(std::string_view line);
  void Close();

 private:
  // Starts a new file at path_, the old one becoming ".1".
  Result<void> StartFile() REQUIRES(mu_);

  const uint64_t cap_;
  mutable Mutex mu_;
  std::string path_ GUARDED_BY(mu_);
  HANDLE file_ GUARDED_BY(mu_) = INVALID_HANDLE_VALUE;
  uint64_t size_ GUARDED_BY(mu_) = 0;
  std::string pending_ GUARDED_BY(mu_);
};

}  // namespace qv::cmd
