#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/process.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace qv {

namespace {

// Owns the posix_spawn attribute objects.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args) {
  ProcessResult result;
  // Close-on-exec, so children that other threads start meanwhile do not keep the write end
  // open and hold off the end of the output.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.error = ErrnoError("start " + program + ": pipe", errno);
    return result;
  }
  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions.fa, fds[1], 2);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const bool search = program.find('/') == std::string::npos;
  int err = search
                ? ::posix_spawnp(&pid, program.c_str(), &actions.fa, nullptr, argv.data(), environ)
                : ::posix_spawn(&pid, program.c_str(), &actions.fa, nullptr, argv.data(), environ);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    result.error = ErrnoError("start " + program, err);
    return result;
  }

  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = ErrnoError("wait " + program, errno);
      return result;
    }
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    if (result.exit_code != 0) {
      result.error = Error("exit status " + std::to_string(result.exit_code));
    }
  } else if (WIFSIGNALED(status)) {
    result.error = Error(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  } else {
    result.error = Error("wait " + program + ": ended without exit status");
  }
  return result;
}

int64_t CurrentProcessId() { return static_cast<int64_t>(getpid()); }

bool ProcessMayBeAlive(int64_t pid) {
  if (pid <= 0 || pid != static_cast<pid_t>(pid)) return true;
  // Signal 0 checks only that the process exists; EPERM means it does, as another user's.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

bool ProcessIsAdministrator() { return ::geteuid() == 0; }

}  // namespace qv
