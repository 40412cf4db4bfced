#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/netif.h"

namespace qv {

namespace {

struct IfaddrsDeleter {
  void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};

std::optional<InterfaceAddr> ToAddr(const sockaddr* addr, const sockaddr* mask) {
  if (addr == nullptr) return std::nullopt;
  InterfaceAddr a;
  if (addr->sa_family == AF_INET) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
    if (mask != nullptr) {
      a.prefix_len = MaskPrefixLen(
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr),
          4);
    }
    return a;
  }
  if (addr->sa_family == AF_INET6) {
    a.is_v6 = true;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, 16);
    if (mask != nullptr) {
      a.prefix_len = MaskPrefixLen(
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr),
          16);
    }
    return a;
  }
  return std::nullopt;  // link-layer and other families
}

}  // namespace

Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return std::unexpected(ErrnoError("getifaddrs", errno));
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  // One entry per address (and one link-layer entry per interface, which come first in
  // interface order); group them by name in the order names first appear.
  std::vector<NetInterface> out;
  for (const ifaddrs* ifa = raw; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    NetInterface* nif = nullptr;
    for (auto& existing : out) {
      if (existing.name == ifa->ifa_name) nif = &existing;
    }
    if (nif == nullptr) {
      nif = &out.emplace_back();
      nif->name = ifa->ifa_name;
    }
    nif->up = (ifa->ifa_flags & IFF_UP) != 0;
    if (auto a = ToAddr(ifa->ifa_addr, ifa->ifa_netmask)) nif->addrs.push_back(*a);
  }
  return out;
}

}  // namespace qv
