// Small text helpers shared by the parsers and the command code.
#pragma once

#include <concepts>
#include <limits>
#include <optional>
#include <string_view>

namespace qv {

// True when a and b are equal once ASCII letters are folded to one case; other bytes must
// match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// s without leading and trailing ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

// The number that s writes in decimal: ASCII digits only (leading zeros allowed), no sign, no
// white space. Nothing when s is empty, holds any other byte, or names a number above max.
// Formats that refuse leading zeros check for them before calling.
template <std::integral T>
constexpr std::optional<T> ParseDecimal(std::string_view s, T max = std::numeric_limits<T>::max()) {
  if (s.empty()) return std::nullopt;
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<T>(c - '0');
    // v * 10 + d <= max, asked without overflowing T.
    if (d > max || v > (max - d) / 10) return std::nullopt;
    v = static_cast<T>(v * 10 + d);
  }
  return v;
}

}  // namespace qv
