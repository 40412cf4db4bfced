// Creates and closes the device once and says how it went: "ok", or the error's text, with exit
// code 1. The load tests copy it into folders of their own, where its folder is the one that
// decides which wintun.dll it may load.
#include <cstdio>

#include "wg/tun_windows.h"

int main() {
  auto dev = qv::wg::CreateWintunTun("QuorVane", 1420);
  if (!dev) {
    std::printf("%s\n", dev.error().c_str());
    return 1;
  }
  (void)(*dev)->Close();
  std::printf("ok\n");
  return 0;
}
