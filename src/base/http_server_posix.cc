#include <sys/socket.h>

#include <cstdint>

namespace qv {

void PrepareListenSocket(intptr_t handle) {
  int on = 1;
  // Best effort: without it a restarted server may find its fixed port busy for a while.
  setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

}  // namespace qv
