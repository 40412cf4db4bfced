// Comparisons of secrets (keys, tokens, MACs) whose time does not depend on where the first
// difference is, so timing a refused guess tells nothing about how much of it was right.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qv {

// True when a and b have the same length and bytes. Only the length may end it early.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// The same for secrets held as text (tokens, auth keys).
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace qv
