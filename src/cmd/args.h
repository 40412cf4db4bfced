// The program's command-line arguments as UTF-8 text, the form the rest of the code holds.
#pragma once

#include <string>
#include <vector>

namespace qv::cmd {

// argv[0] included. Every entry point calls it first, so it also prepares the process: on
// Windows the arguments are read from the wide command line instead of argv, whose ANSI code
// page turns every character outside it into '?', and the console's output is switched to UTF-8
// so that what we print shows as written; on POSIX SIGPIPE is ignored, so a closed output pipe
// makes writes fail instead of killing the process.
std::vector<std::string> ProgramArgs(int argc, char** argv);

}  // namespace qv::cmd
