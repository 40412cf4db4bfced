/*
 * Starts Winsock through a once_flag, so threads racing on the first call wait until WSAStartup
 * returns.
 */
#include "base/winsock_windows.h"

#include <winsock2.h>

#include <mutex>

namespace qv {

void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace qv
