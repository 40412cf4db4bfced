#include "base/ipv4.h"

#include "base/strings.h"

namespace qv {

namespace {

// An address byte or a prefix length: leading zeros are refused, so "010" is never read as
// ten (nor, as some parsers would, as eight).
std::optional<uint32_t> ParseNoLeadingZeros(std::string_view s, uint32_t max) {
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  return ParseDecimal<uint32_t>(s, max);
}

}  // namespace

std::string Ipv4::ToString() const {
  std::string out;
  out.reserve(15);
  for (int i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    out.append(std::to_string(b[i]));
  }
  return out;
}

std::optional<Ipv4> Ipv4::Parse(std::string_view s) {
  Ipv4 ip;
  for (int i = 0; i < 4; ++i) {
    size_t dot = s.find('.');
    std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    auto v = ParseNoLeadingZeros(part, 255);
    if (!v) return std::nullopt;
    ip.b[i] = static_cast<uint8_t>(*v);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return ip;
}

std::string Ipv4AddrPort::ToString() const { return ip.ToString() + ":" + std::to_string(port); }

std::optional<Ipv4AddrPort> Ipv4AddrPort::Parse(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = Ipv4::Parse(s.substr(0, colon));
  if (!ip) return std::nullopt;
  // A port may carry leading zeros ("80" and "080" name the same port), but no more digits
  // than the largest port has: longer text is padding, and an endpoint's text stays as short
  // as its longest canonical form.
  const std::string_view port = s.substr(colon + 1);
  if (port.size() > 5) return std::nullopt;
  auto p = ParseDecimal<uint16_t>(port);
  if (!p) return std::nullopt;
  return Ipv4AddrPort{*ip, *p};
}

std::string Ipv4Prefix::ToString() const { return addr.ToString() + "/" + std::to_string(bits); }

std::optional<Ipv4Prefix> Ipv4Prefix::Parse(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = Ipv4::Parse(s.substr(0, slash));
  if (!ip) return std::nullopt;
  auto bits = ParseNoLeadingZeros(s.substr(slash + 1), 32);
  if (!bits) return std::nullopt;
  return Ipv4Prefix{*ip, static_cast<int>(*bits)};
}

}  // namespace qv
