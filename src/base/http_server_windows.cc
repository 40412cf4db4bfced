#include <winsock2.h>

#include <cstdint>

namespace qv {

void PrepareListenSocket(intptr_t handle) {
  BOOL on = TRUE;
  // Best effort: keeps other processes from binding the same address and port over ours.
  setsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace qv
