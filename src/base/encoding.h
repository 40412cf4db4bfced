// Byte-to-text encodings of keys and identifiers: standard Base64 with padding (RFC 4648
// section 4) and hexadecimal.
//
// Decoding is strict because these texts come from files and servers: anything but the
// standard alphabet ('-' and '_' of the URL alphabet included), white space, a missing or
// misplaced '=' or a length that is not a multiple of four is refused. Bits left over in the
// final character are not checked, as RFC 4648 permits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv {

std::string Base64Encode(std::span<const uint8_t> data);
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);
// Decodes into out, which must be exactly the decoded size; a text of any other decoded size
// is an error. Nothing but out holds the bytes, so a secret can be decoded into storage that
// its owner wipes.
Result<void> Base64DecodeInto(std::string_view text, std::span<uint8_t> out);

// Lower-case hexadecimal.
std::string HexEncode(std::span<const uint8_t> data);
// Either case; an odd length or any other character is an error.
Result<std::vector<uint8_t>> HexDecode(std::string_view text);
// As Base64DecodeInto: out must be exactly the decoded size.
Result<void> HexDecodeInto(std::string_view text, std::span<uint8_t> out);

}  // namespace qv
