#include "base/encoding.h"

#include <algorithm>
#include <array>

namespace qv {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";

constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeBase64Table() {
  std::array<uint8_t, 256> t{};
  t.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kBase64Table = MakeBase64Table();

uint8_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return kInvalid;
}

Error Base64ByteError(size_t pos) {
  return Error("illegal base64 data at input byte " + std::to_string(pos));
}

// Checks the text's shape and returns its decoded size. The error names the first byte that
// cannot stand where it is, or the end of a text cut short.
Result<size_t> CheckBase64(std::string_view text) {
  size_t pad_at = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      if (pad_at == text.size()) pad_at = i;
      continue;
    }
    // Nothing but padding may follow padding.
    if (pad_at != text.size() || kBase64Table[static_cast<unsigned char>(c)] == kInvalid) {
      return std::unexpected(Base64ByteError(i));
    }
  }
  // Padding fills only the last one or two places of the final quantum of four.
  if (pad_at != text.size() && pad_at % 4 < 2) return std::unexpected(Base64ByteError(pad_at));
  if (text.size() % 4 != 0) return std::unexpected(Base64ByteError(text.size()));
  return text.size() / 4 * 3 - (text.size() - pad_at);
}

// Decodes a text that CheckBase64 accepted into out, which has its decoded size.
void DecodeBase64(std::string_view text, std::span<uint8_t> out) {
  size_t o = 0;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    size_t have = 0;  // characters before any padding
    for (; have < 4 && text[i + have] != '='; ++have) {
      v = (v << 6) | kBase64Table[static_cast<unsigned char>(text[i + have])];
    }
    v <<= 6 * (4 - have);
    for (size_t b = 0; b + 1 < have; ++b) out[o++] = static_cast<uint8_t>(v >> (16 - 8 * b));
  }
}

Error HexByteError(size_t pos) {
  return Error("invalid hex data at input byte " + std::to_string(pos));
}

Result<void> DecodeHexPairs(std::string_view text, std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t hi = HexValue(text[2 * i]);
    if (hi == kInvalid) return std::unexpected(HexByteError(2 * i));
    const uint8_t lo = HexValue(text[2 * i + 1]);
    if (lo == kInvalid) return std::unexpected(HexByteError(2 * i + 1));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return Ok();
}

Error SizeError(std::string_view what, size_t got, size_t want) {
  return Error(std::string(what) + " data decodes to " + std::to_string(got) + " bytes, want " +
               std::to_string(want));
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out.push_back(kBase64Alphabet[v >> 18 & 0x3F]);
    out.push_back(kBase64Alphabet[v >> 12 & 0x3F]);
    out.push_back(kBase64Alphabet[v >> 6 & 0x3F]);
    out.push_back(kBase64Alphabet[v & 0x3F]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out.push_back(kBase64Alphabet[v >> 18 & 0x3F]);
    out.push_back(kBase64Alphabet[v >> 12 & 0x3F]);
    out.push_back(rest == 2 ? kBase64Alphabet[v >> 6 & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  auto n = CheckBase64(text);
  if (!n) return Fail(n.error());
  std::vector<uint8_t> out(*n);
  DecodeBase64(text, out);
  return out;
}

Result<void> Base64DecodeInto(std::string_view text, std::span<uint8_t> out) {
  auto n = CheckBase64(text);
  if (!n) return Fail(n.error());
  if (*n != out.size()) return std::unexpected(SizeError("base64", *n, out.size()));
  DecodeBase64(text, out);
  return Ok();
}

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Fail("odd length hex data");
  std::vector<uint8_t> out(text.size() / 2);
  if (auto r = DecodeHexPairs(text, out); !r) return Fail(r.error());
  return out;
}

Result<void> HexDecodeInto(std::string_view text, std::span<uint8_t> out) {
  if (text.size() % 2 != 0) return Fail("odd length hex data");
  if (text.size() / 2 != out.size()) {
    return std::unexpected(SizeError("hex", text.size() / 2, out.size()));
  }
  auto r = DecodeHexPairs(text, out);
  if (!r) std::fill(out.begin(), out.end(), uint8_t{0});
  return r;
}

}  // namespace qv
