// Conversions between Ipv4AddrPort and the socket API's sockaddr_in, for socket code on either
// platform.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cstring>

#include "base/ipv4.h"

namespace qv {

inline sockaddr_in ToSockaddr(const Ipv4AddrPort& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  std::memcpy(&sa.sin_addr, a.ip.b.data(), 4);
  return sa;
}

inline Ipv4AddrPort FromSockaddr(const sockaddr_in& sa) {
  Ipv4AddrPort a;
  std::memcpy(a.ip.b.data(), &sa.sin_addr, 4);
  a.port = ntohs(sa.sin_port);
  return a;
}

}  // namespace qv
