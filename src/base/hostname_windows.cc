/*
 * Reads the DNS host name from Windows and resolves other names through Winsock.
 */
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "base/hostname.h"
#include "base/winsock_windows.h"

namespace qv {

std::string SystemHostname() {
  char buf[256] = {};
  DWORD n = sizeof buf;
  if (!GetComputerNameExA(ComputerNameDnsHostname, buf, &n)) return "";
  // On success n is the length without the terminator.
  return std::string(buf, n);
}

Result<Ipv4> LookupIpv4(const std::string& host) {
  // getaddrinfo fails until Winsock has been started in the process.
  StartWinsock();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Fail("lookup " + host + ": " + gai_strerrorA(rc));
  if (res == nullptr) return Fail("lookup " + host + ": no IPv4 address");
  sockaddr_in sin{};
  // Copied first, because freeaddrinfo releases what ai_addr points at.
  std::memcpy(&sin, res->ai_addr, sizeof sin);
  freeaddrinfo(res);
  return Ipv4::FromU32(ntohl(sin.sin_addr.s_addr));
}

}  // namespace qv
