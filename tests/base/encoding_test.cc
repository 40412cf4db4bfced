/*
 * Pins down the base64 and hex codecs by their exact output and exact error texts. Valid input is
 * encoded, decoded and compared with the original bytes. Malformed input must fail with a message
 * that names the offending byte, or the length problem. The DecodeInto forms write to a caller's
 * fixed-size array, and there the decoded length must match the array as well.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace qv {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(EncodingTest, Base64MatchesRfc4648Vectors) {
  struct Case {
    std::string plain, encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // Both characters that differ from the URL alphabet.
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Base64Encode(Bytes(c.plain)), c.encoded);
    auto decoded = Base64Decode(c.encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    EXPECT_EQ(*decoded, Bytes(c.plain));
  }
}

TEST(EncodingTest, Base64RoundTripsEveryByteAndLength) {
  std::vector<uint8_t> all(256);
  // Values run down from 255, so the full length holds every byte value once, and shorter lengths
  // are prefixes starting at 0xff.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(255 - i);
  for (size_t n = 0; n <= all.size(); ++n) {
    std::span<const uint8_t> part(all.data(), n);
    auto text = Base64Encode(part);
    // Integer division rounds up to whole groups of three bytes, each giving four characters: n =
    // 4 gives 6 / 3 * 4 = 8.
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back.has_value()) << n;
    ASSERT_EQ(*back, std::vector<uint8_t>(part.begin(), part.end())) << n;
  }
}

TEST(EncodingTest, Base64DecodeRejectsAnythingButStrictStandardForm) {
  struct Case {
    // Zero-based offset into text; for input cut short it equals the length, as with "Zg" and 2.
    std::string text;
    size_t bad_byte;
  };
  const Case cases[] = {
      // The error names the first byte that cannot stand where it is, or the end of a text
      // cut short.
      {"Zg", 2},     // padding missing
      {"Zg=", 3},    // padding short
      {"Zm9vY", 5},  // incomplete quantum
      {"Z===", 1},   // too much padding
      {"====", 0},
      {"=Zg=", 1},
      {"Zm=v", 3},      // data after padding
      {"Zg==Zg==", 4},  // padding before the end
      {"Zm-v", 2},      // URL alphabet
      {"Zm_v", 2},
      {" Zm9v", 0},  // white space anywhere
      {"Zm9v\n", 4},
      {"Zm9v\r\nZm9v", 4},
      {"Zm\t9v", 2},
      {"Zm9vYg=\n", 7},
      {"Zm9\xc3\xa9", 3},  // non-ASCII
      {std::string("Zm\0v", 4), 2},
  };
  for (const auto& c : cases) {
    // Quoted because some cases hold control characters, a NUL or non-ASCII bytes.
    SCOPED_TRACE(Quote(c.text));
    auto r = Base64Decode(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "illegal base64 data at input byte " + std::to_string(c.bad_byte));
  }
}

TEST(EncodingTest, Base64DecodeIntoNeedsTheExactSize) {
  const std::string key44 = "d2hhdGV2ZXIgMzItYnl0ZSBrZXkgd2UgaGF2ZSBoZXI=";
  std::array<uint8_t, 32> out{};
  ASSERT_TRUE(Base64DecodeInto(key44, out).has_value());
  EXPECT_EQ(std::string(out.begin(), out.end()), "whatever 32-byte key we have her");

  struct Case {
    std::string text, error;
  };
  // 31, 32 and 33 bytes all encode to 44 characters and differ only in padding (two, one and no
  // "="), so a check on the text's length alone would let the first two cases through. The last
  // case keeps the length and swaps one character for "-", so the alphabet error is reported
  // instead of a size.
  const Case cases[] = {
      {Base64Encode(std::vector<uint8_t>(31, 7)), "base64 data decodes to 31 bytes, want 32"},
      {Base64Encode(std::vector<uint8_t>(33, 7)), "base64 data decodes to 33 bytes, want 32"},
      {"", "base64 data decodes to 0 bytes, want 32"},
      {key44.substr(0, 20) + "-" + key44.substr(21), "illegal base64 data at input byte 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    out.fill(0xAA);
    auto r = Base64DecodeInto(c.text, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(EncodingTest, HexIsLowerCaseAndReadsEitherCase) {
  const std::vector<uint8_t> bytes = {0x00, 0x01, 0xab, 0xcd, 0xef, 0xff, 0x7f};
  EXPECT_EQ(HexEncode(bytes), "0001abcdefff7f");
  EXPECT_EQ(HexEncode({}), "");
  for (std::string text : {"0001abcdefff7f", "0001ABCDEFFF7F", "0001aBcDeFfF7f"}) {
    SCOPED_TRACE(text);
    auto r = HexDecode(text);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, bytes);
  }
}

TEST(EncodingTest, HexDecodeErrors) {
  struct Case {
    std::string text, error;
  };
  // Only "abc" has an odd length, and its digits are all valid. The other texts have an even
  // length, so the length check cannot hide the bad digit they test for.
  const Case cases[] = {
      {"abc", "odd length hex data"},
      {"0g", "invalid hex data at input byte 1"},
      {"0x00", "invalid hex data at input byte 1"},
      {" 00 ", "invalid hex data at input byte 0"},
      {"00\n0", "invalid hex data at input byte 2"},
      {"\xc3\xa9", "invalid hex data at input byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.text));
    auto r = HexDecode(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }

  std::array<uint8_t, 2> out{};
  ASSERT_TRUE(HexDecodeInto("BEef", out).has_value());
  EXPECT_EQ(out, (std::array<uint8_t, 2>{0xbe, 0xef}));
  auto r = HexDecodeInto("beefbe", out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "hex data decodes to 3 bytes, want 2");
  // A text that fails half-way leaves nothing of itself behind.
  ASSERT_FALSE(HexDecodeInto("bexf", out).has_value());
  // The pair "be" is valid and the "x" at byte 2 is not, so a decoder that stopped there without
  // clearing the output would leave 0xbe in the first byte.
  EXPECT_EQ(out, (std::array<uint8_t, 2>{}));
}

}  // namespace
}  // namespace qv
