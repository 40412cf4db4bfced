/*
 * Lists the network interfaces through getifaddrs, folding its flat list of entries into one
 * record per interface that holds its up flag and its IPv4 and IPv6 addresses as raw bytes.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "client/sync.h"

namespace qv::client {

Result<std::vector<LocalInterface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(ErrnoError("getifaddrs", errno));
  std::vector<LocalInterface> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // One entry per address; entries of one interface are folded together in first-seen order.
    LocalInterface* itf = nullptr;
    // Searched afresh for each entry, since a later emplace_back may move the records and leave an
    // older pointer dangling.
    for (auto& o : out) {
      if (o.name == a->ifa_name) itf = &o;
    }
    if (itf == nullptr) {
      itf = &out.emplace_back();
      itf->name = a->ifa_name;
      itf->up = (a->ifa_flags & IFF_UP) != 0;
      itf->addrs.emplace();
    }
    // An interface whose entry carries no address stays listed, with nothing added to its
    // addresses.
    if (a->ifa_addr == nullptr) continue;
    LocalInterface::Addr addr;
    addr.has_mask = a->ifa_netmask != nullptr;
    if (a->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin{};
      std::memcpy(&sin, a->ifa_addr, sizeof sin);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin.sin_addr);
      addr.ip.assign(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, a->ifa_addr, sizeof sin6);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6.sin6_addr);
      addr.ip.assign(b, b + 16);
    } else {
      continue;
    }
    itf->addrs->push_back(std::move(addr));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace qv::client
