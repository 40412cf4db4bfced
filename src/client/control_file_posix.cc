#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "client/control_file.h"

namespace qv::client {

int64_t CurrentProcessID() { return static_cast<int64_t>(getpid()); }

bool ProcessMayBeAlive(int64_t pid) {
  if (pid <= 0 || pid != static_cast<pid_t>(pid)) return true;
  // Signal 0 checks only that the process exists; EPERM means it does, as another user's.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace qv::client
