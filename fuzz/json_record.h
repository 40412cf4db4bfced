// The shared body of the JSON decoder targets: whatever a decoder accepts must encode to text
// that decodes again to a record that encodes to the very same text. A crash, a sanitizer
// report or a broken round trip ends the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qv::fuzz {

[[noreturn]] inline void Fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

template <typename T, typename Encode>
int FuzzRecord(const uint8_t* data, size_t size, Encode encode) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  T record;
  if (!DecodeJson(text, record)) return 0;
  const std::string once = encode(record);
  T again;
  if (auto r = DecodeJson(once, again); !r)
    Fault("encoded record does not decode", r.error().Text());
  if (encode(again) != once) Fault("round trip changed the record", once);
  return 0;
}

// For a record with no encoder of its own: decoding must not fault, and decoding the same
// text twice gives the same outcome.
template <typename T>
int FuzzDecodeOnly(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  T a;
  T b;
  const bool ok_a = DecodeJson(text, a).has_value();
  const bool ok_b = DecodeJson(text, b).has_value();
  if (ok_a != ok_b) Fault("decoding is not repeatable", std::string(text));
  return 0;
}

}  // namespace qv::fuzz
