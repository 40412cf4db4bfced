/*
 * Lists this computer's network adapters with their unicast addresses. listInterfaces has Windows
 * write the whole list into one buffer, then walks two nested linked lists, the adapters and each
 * adapter's addresses, and copies what it needs into LocalInterface values. Utf8 converts the
 * adapter names on the way. The linked entries point into the buffer, so it must stay untouched
 * during the walk; the result owns its data.
 */
#include <iphlpapi.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "client/sync.h"

namespace qv::client {

namespace {

std::string Utf8(const wchar_t* w) {
  if (w == nullptr || *w == 0) return "";
  // The first call only measures. With length -1 the count includes the NUL: "eth" gives n = 4 and
  // a string of 3. A count of 1 is an empty text, 0 a failure.
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

Result<std::vector<LocalInterface>> listInterfaces() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<uint8_t> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // Too small a buffer leaves the needed size in size for the next attempt. Adapters may appear in
  // between, hence a third call; an overflow after that is returned as an error.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return Fail("GetAdaptersAddresses: error " + std::to_string(rc));
  std::vector<LocalInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    LocalInterface itf;
    itf.name = Utf8(a->FriendlyName);
    itf.up = a->OperStatus == IfOperStatusUp;
    // An adapter without usable addresses gets an empty list, not an absent one.
    itf.addrs.emplace();
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      LocalInterface::Addr addr;
      addr.has_mask = true;  // unicast addresses come with their on-link prefix
      if (sa->sa_family == AF_INET) {
        sockaddr_in sin{};
        std::memcpy(&sin, sa, sizeof sin);
        const auto* b = reinterpret_cast<const uint8_t*>(&sin.sin_addr);
        addr.ip.assign(b, b + 4);
      } else if (sa->sa_family == AF_INET6) {
        sockaddr_in6 sin6{};
        std::memcpy(&sin6, sa, sizeof sin6);
        const auto* b = reinterpret_cast<const uint8_t*>(&sin6.sin6_addr);
        addr.ip.assign(b, b + 16);
      } else {
        continue;
      }
      itf.addrs->push_back(std::move(addr));
    }
    out.push_back(std::move(itf));
  }
  return out;
}

}  // namespace qv::client
