// The engine's cost of taking a large configuration text while it is up: n new peers in one
// IpcSet, each with an endpoint and one allowed IP, as an agent's first sync of a large mesh
// hands it. Prints the CPU time of the call.
//
//   wg_config_bench [PEERS...]   (default 1000 10000)
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "wg/device.h"
#include "wg/testing/memory_bind.h"
#include "wg/testing/memory_tun.h"

namespace {

std::string Hex(const uint8_t* b, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[b[i] >> 4];
    s += kDigits[b[i] & 15];
  }
  return s;
}

double AddPeersWhileUp(int n) {
  auto [a, b] = qv::wg::MemoryBind::NewPair("a", "b");
  auto tun = std::make_shared<qv::wg::MemoryTun>(1280, "bench");
  auto dev = qv::wg::Device::Create(tun, a, qv::wg::DeviceLogger::Silent());
  uint8_t priv[32] = {8, 1};
  if (auto r = dev->IpcSet("private_key=" + Hex(priv, 32) + "\n"); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    std::exit(1);
  }
  if (auto r = dev->Up(); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    std::exit(1);
  }
  std::string text;
  for (int i = 0; i < n; ++i) {
    uint8_t pub[32] = {9, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8),
                       static_cast<uint8_t>(i >> 16), 1};
    char ip[32];
    std::snprintf(ip, sizeof ip, "10.%d.%d.%d/32", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    text += "public_key=" + Hex(pub, 32) + "\nendpoint=b\nallowed_ip=" + ip + "\n";
  }
  const std::clock_t start = std::clock();
  auto r = dev->IpcSet(text);
  const std::clock_t end = std::clock();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    std::exit(1);
  }
  dev->Close();
  return 1000.0 * static_cast<double>(end - start) / CLOCKS_PER_SEC;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000};
  for (int n : sizes) {
    std::printf("%6d peers added while up: %9.1f ms CPU\n", n, AddPeersWhileUp(n));
  }
  return 0;
}
