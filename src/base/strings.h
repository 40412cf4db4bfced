// Small text helpers shared by the parsers and the command code.
#pragma once

#include <string_view>

namespace qv {

// True when a and b are equal once ASCII letters are folded to one case; other bytes must
// match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// s without leading and trailing ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

}  // namespace qv
