/*
 * Names the current process and tells whether a recorded one may still run, answering true when in
 * doubt.
 */
#include <windows.h>

#include "client/control_file.h"

namespace qv::client {

int64_t CurrentProcessID() { return static_cast<int64_t>(GetCurrentProcessId()); }

bool ProcessMayBeAlive(int64_t pid) {
  if (pid <= 0 || pid > 0xffffffffLL) return true;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
  DWORD code = 0;
  // An ended process can still be opened while some handle to it remains, so the exit code
  // decides.
  const bool ended = GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
  CloseHandle(h);
  return !ended;
}

}  // namespace qv::client
