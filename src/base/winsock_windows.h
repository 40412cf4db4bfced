// Windows only: the process's one start-up of Winsock, which every socket and name lookup needs
// before its first call.
#pragma once

namespace qv {

// Starts Winsock 2.2 the first time it is called; later calls, from any thread, return at once.
void StartWinsock();

}  // namespace qv
