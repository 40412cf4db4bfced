/*
 * Splits at the last colon and tries the host as a literal address first, so a numeric host needs
 * no lookup.
 */
#include "base/hostname.h"

#include "base/strings.h"

namespace qv {

Result<Ipv4AddrPort> ResolveUdp4(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return Fail("address " + hostport + ": missing port in address");
  const std::string host = hostport.substr(0, colon);
  const std::string port = hostport.substr(colon + 1);
  const auto parsed = ParseDecimal<uint16_t>(port);
  // 65535 has five digits, so longer text is refused even where its value would fit.
  if (!parsed || port.size() > 5) return Fail("address " + hostport + ": invalid port");
  const uint16_t p = *parsed;
  if (auto ip = Ipv4::Parse(host)) return Ipv4AddrPort{*ip, p};
  auto ip = LookupIpv4(host);
  if (!ip) return Fail(ip.error());
  return Ipv4AddrPort{*ip, p};
}

}  // namespace qv
