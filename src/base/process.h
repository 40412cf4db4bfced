// Runs a program to completion and collects what it printed, for system tools such as
// netsh and ip. The arguments are passed one by one, never through a shell, so text from
// elsewhere cannot turn into extra commands.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv {

struct ProcessResult {
  // Standard output and standard error together, in the order the program wrote them (both
  // go into one pipe).
  std::string output;
  // The exit code, or -1 when the program did not start or did not exit by itself.
  int exit_code = -1;
  // Nothing when the program exited with code 0; otherwise "exit status N", the signal that
  // ended it, or why it could not be started.
  std::optional<Error> error;
};

// Runs program with args (not including the program itself) and waits for it to end.
// Standard input is empty. On POSIX a program name without a slash is looked up in PATH. On
// Windows the program must be given by its full path, so nothing is picked up from the
// working folder or the search path: anything else fails with "start <program>: not an
// absolute path" and nothing is started.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args);

// The Windows command line for argv (argv[0] being the program), quoted so that the C runtime's
// parser gives back exactly argv: an argument that is empty or holds white space or a double quote
// is put in double quotes, a double quote is escaped with a backslash, and backslashes are doubled
// only where they precede a double quote.
std::string WindowsCommandLine(std::span<const std::string> argv);

// This process's id.
int64_t CurrentProcessId();

// False only when no process with this id exists now; true for a live one, whoever's, and
// whenever that cannot be told (an id of 0 or less included). A process id may be reused, so
// true does not prove that a given program lives; false proves that it is gone.
bool ProcessMayBeAlive(int64_t pid);

// Whether this process holds an administrator's rights: on Windows, a token in which the
// Administrators group is enabled (an elevated console; a console that is not elevated holds
// the group for denying only); on POSIX, the effective user root.
bool ProcessIsAdministrator();

}  // namespace qv
