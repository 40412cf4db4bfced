/*
 * Reads the host name and resolves other names through the POSIX calls.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "base/hostname.h"

namespace qv {

std::string SystemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero, so even a name that fills the buffer is terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Result<Ipv4> LookupIpv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Fail("lookup " + host + ": " + gai_strerror(rc));
  if (res == nullptr) return Fail("lookup " + host + ": no IPv4 address");
  sockaddr_in sin{};
  // Copied before the list is freed, which ends the life of ai_addr.
  std::memcpy(&sin, res->ai_addr, sizeof sin);
  freeaddrinfo(res);
  return Ipv4::FromU32(ntohl(sin.sin_addr.s_addr));
}

}  // namespace qv
