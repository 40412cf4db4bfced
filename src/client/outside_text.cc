#include "client/outside_text.h"

#include <cstdint>
#include <cstdio>

namespace qv::client {

namespace {

// The length of the UTF-8 sequence at the start of s and its code point; 0 when the bytes are
// not well-formed UTF-8 (overlong forms and surrogates included).
size_t DecodeUtf8(std::string_view s, char32_t& cp) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

bool Reorders(char32_t cp) {
  return cp == 0x200e || cp == 0x200f || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// The printable form of the character (or lone byte) at the start of s; sets used to the bytes
// it stands for.
std::string Unit(std::string_view s, size_t& used) {
  char buf[8];
  char32_t cp = 0;
  size_t n = DecodeUtf8(s, cp);
  if (n == 0) {
    used = 1;
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(static_cast<uint8_t>(s[0])));
    return buf;
  }
  used = n;
  switch (cp) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7f) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
    return buf;
  }
  if ((cp >= 0x80 && cp < 0xa0) || Reorders(cp)) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    return buf;
  }
  return std::string(s.substr(0, n));
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t used = 0;
    out += Unit(text, used);
    text.remove_prefix(used);
  }
  return out;
}

std::string Excerpt(std::string_view text, size_t max_bytes) {
  std::string flat;
  bool space = false;
  for (char c : text) {
    if (IsSpace(c)) {
      space = !flat.empty();
      continue;
    }
    if (space) flat.push_back(' ');
    space = false;
    flat.push_back(c);
  }
  std::string_view rest = flat;
  std::string out;
  while (!rest.empty()) {
    size_t used = 0;
    std::string unit = Unit(rest, used);
    if (out.size() + unit.size() > max_bytes) {
      out += "...";
      break;
    }
    out += unit;
    rest.remove_prefix(used);
  }
  return out;
}

}  // namespace qv::client
