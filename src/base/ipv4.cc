#include "base/ipv4.h"

namespace qv {

namespace {

// A decimal number without sign or leading zeros, at most max.
std::optional<uint32_t> ParseDecimal(std::string_view s, uint32_t max) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return static_cast<uint32_t>(v);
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
    auto v = ParseDecimal(part, 255);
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
  std::string_view port = s.substr(colon + 1);
  // A port may carry leading zeros ("80" and "080" name the same port).
  while (port.size() > 1 && port[0] == '0') port.remove_prefix(1);
  auto p = ParseDecimal(port, 65535);
  if (!p) return std::nullopt;
  return Ipv4AddrPort{*ip, static_cast<uint16_t>(*p)};
}

std::string Ipv4Prefix::ToString() const { return addr.ToString() + "/" + std::to_string(bits); }

std::optional<Ipv4Prefix> Ipv4Prefix::Parse(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = Ipv4::Parse(s.substr(0, slash));
  if (!ip) return std::nullopt;
  auto bits = ParseDecimal(s.substr(slash + 1), 32);
  if (!bits) return std::nullopt;
  return Ipv4Prefix{*ip, static_cast<int>(*bits)};
}

}  // namespace qv
