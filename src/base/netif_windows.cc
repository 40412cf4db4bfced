#include <winsock2.h>
#include <ws2ipdef.h>
// After winsock2.h, which defines their types.
#include <iphlpapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/netif.h"
#include "base/text_windows.h"

namespace qv {

Result<std::vector<NetInterface>> ListInterfaces() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list can grow between the size query and the call; retry a few times.
  std::vector<unsigned char> buf(16 * 1024);
  ULONG err = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && err == ERROR_BUFFER_OVERFLOW; ++attempt) {
    ULONG size = static_cast<ULONG>(buf.size());
    err = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                               reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (err == ERROR_BUFFER_OVERFLOW) buf.resize(size + 4096);
  }
  std::vector<NetInterface> out;
  if (err == ERROR_NO_DATA) return out;
  if (err != ERROR_SUCCESS) {
    return std::unexpected(Error("GetAdaptersAddresses: " + SystemMessage(err)));
  }
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    NetInterface& nif = out.emplace_back();
    nif.name = Utf8FromWide(a->FriendlyName);
    nif.up = a->OperStatus == IfOperStatusUp;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      InterfaceAddr addr;
      if (sa->sa_family == AF_INET) {
        std::memcpy(addr.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      } else if (sa->sa_family == AF_INET6) {
        addr.is_v6 = true;
        std::memcpy(addr.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
      } else {
        continue;
      }
      addr.prefix_len = u->OnLinkPrefixLength;
      nif.addrs.push_back(addr);
    }
  }
  return out;
}

}  // namespace qv
