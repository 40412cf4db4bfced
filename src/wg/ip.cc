#include "wg/ip.h"

#include <cstdio>
#include <cstring>

#include "base/ipv4.h"
#include "base/strings.h"

namespace qv::wg {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<IpAddr> ParseV6(std::string_view s) {
  uint16_t groups[8] = {};
  int n = 0;     // groups written
  int gap = -1;  // index where "::" stands
  size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
    if (s.size() == 2) return IpAddr{true, {}};
  } else if (s.starts_with(":")) {
    return std::nullopt;
  }
  while (i < s.size()) {
    if (n == 8) return std::nullopt;
    // An embedded IPv4 address ends the text and fills two groups.
    size_t end = s.find(':', i);
    std::string_view field = s.substr(i, end == std::string_view::npos ? s.npos : end - i);
    if (end == std::string_view::npos && field.find('.') != std::string_view::npos) {
      auto v4 = Ipv4::Parse(field);
      if (!v4 || n > 6) return std::nullopt;
      groups[n++] = static_cast<uint16_t>(v4->b[0] << 8 | v4->b[1]);
      groups[n++] = static_cast<uint16_t>(v4->b[2] << 8 | v4->b[3]);
      i = s.size();
      break;
    }
    if (field.empty() || field.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : field) {
      int d = HexDigit(c);
      if (d < 0) return std::nullopt;
      v = v << 4 | static_cast<unsigned>(d);
    }
    groups[n++] = static_cast<uint16_t>(v);
    i += field.size();
    if (i == s.size()) break;
    ++i;  // the colon
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = n;
      ++i;
    } else if (i == s.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  if (gap < 0 && n != 8) return std::nullopt;
  if (gap >= 0 && n == 8) return std::nullopt;  // "::" must stand for at least one group
  IpAddr ip{true, {}};
  int tail = gap < 0 ? 0 : n - gap;
  int head = n - tail;
  for (int k = 0; k < head; ++k) {
    ip.bytes[2 * k] = static_cast<uint8_t>(groups[k] >> 8);
    ip.bytes[2 * k + 1] = static_cast<uint8_t>(groups[k]);
  }
  for (int k = 0; k < tail; ++k) {
    int at = 8 - tail + k;
    ip.bytes[2 * at] = static_cast<uint8_t>(groups[head + k] >> 8);
    ip.bytes[2 * at + 1] = static_cast<uint8_t>(groups[head + k]);
  }
  return ip;
}

void ClearHostBits(IpAddr& ip, int bits) {
  int total = ip.is_v6 ? 128 : 32;
  for (int bit = bits; bit < total; ++bit) {
    ip.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
}

}  // namespace

bool operator==(const IpAddr& a, const IpAddr& b) {
  return a.is_v6 == b.is_v6 && std::memcmp(a.bytes, b.bytes, a.is_v6 ? 16 : 4) == 0;
}

std::optional<IpAddr> ParseIpAddr(std::string_view s) {
  if (s.find(':') != std::string_view::npos) return ParseV6(s);
  auto v4 = Ipv4::Parse(s);
  if (!v4) return std::nullopt;
  IpAddr ip;
  std::memcpy(ip.bytes, v4->b.data(), 4);
  return ip;
}

std::string FormatIpAddr(const IpAddr& ip) {
  char buf[64];
  if (!ip.is_v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip.bytes[0], ip.bytes[1], ip.bytes[2],
                  ip.bytes[3]);
    return buf;
  }
  uint16_t g[8];
  for (int k = 0; k < 8; ++k)
    g[k] = static_cast<uint16_t>(ip.bytes[2 * k] << 8 | ip.bytes[2 * k + 1]);
  // An IPv4-mapped address keeps its dotted tail.
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", ip.bytes[12], ip.bytes[13], ip.bytes[14],
                  ip.bytes[15]);
    return buf;
  }
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int j = k;
    while (j < 8 && g[j] == 0) ++j;
    if (j - k > best_len) {
      best = k;
      best_len = j - k;
    }
    k = j;
  }
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out += "::";
      k += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[k]);
    out += buf;
  }
  return out;
}

std::optional<IpPrefix> IpPrefix::Parse(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIpAddr(s.substr(0, slash));
  std::string_view len = s.substr(slash + 1);
  if (!ip || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  auto bits = ParseDecimal<int>(len, ip->is_v6 ? 128 : 32);
  if (!bits) return std::nullopt;
  ClearHostBits(*ip, *bits);
  return IpPrefix{*ip, *bits};
}

std::string IpPrefix::ToString() const { return FormatIpAddr(addr) + "/" + std::to_string(bits); }

std::optional<IpHeader> ParseIpHeader(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  IpHeader h;
  switch (p[0] >> 4) {
    case 4:
      if (p.size() < 20) return std::nullopt;
      h.total_len = static_cast<size_t>(p[2]) << 8 | p[3];
      std::memcpy(h.src.bytes, &p[12], 4);
      std::memcpy(h.dst.bytes, &p[16], 4);
      return h;
    case 6:
      if (p.size() < 40) return std::nullopt;
      h.total_len = 40 + (static_cast<size_t>(p[4]) << 8 | p[5]);
      h.src.is_v6 = h.dst.is_v6 = true;
      std::memcpy(h.src.bytes, &p[8], 16);
      std::memcpy(h.dst.bytes, &p[24], 16);
      return h;
    default:
      return std::nullopt;
  }
}

}  // namespace qv::wg
