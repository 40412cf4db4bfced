#include "base/json.h"

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace qv {

// ordered_json keeps the keys in input order, so a key given twice (in any letter case) is read
// in the order it appeared and the last one wins.
class JsonValue {
 public:
  explicit JsonValue(const nlohmann::ordered_json& j) : j(j) {}
  const nlohmann::ordered_json& j;
};

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are not one
// (a stray continuation byte, a truncated sequence, an overlong form, a surrogate, or a value
// above U+10FFFF).
size_t ValidUtf8Len(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = at(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;  // overlong
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp > 0x10FFFF) return 0;
  return n;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The input with every byte that is not part of valid UTF-8 replaced by U+FFFD, so that a
// string carrying stray bytes still reads (with replacement characters) instead of failing the
// whole record.
std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidUtf8Len(s, i);
    if (n == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string Join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out = path;
  out.push_back('.');
  out.append(key);
  return out;
}

std::unexpected<Error> WrongType(const std::string& path, std::string_view want,
                                 const nlohmann::ordered_json& got) {
  std::string text = "json: ";
  text.append(path.empty() ? "value" : path);
  text.append(": want ");
  text.append(want);
  text.append(", got ");
  text.append(got.type_name());
  return Fail(std::move(text));
}

}  // namespace

// ---- writing ----

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape_u = [&](uint32_t cp) {
    out.append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
  };
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = ValidUtf8Len(s, i);
      if (n == 0) {
        out.append(kReplacement);
        ++i;
        continue;
      }
      std::string_view seq = s.substr(i, n);
      if (seq == "\xE2\x80\xA8") {
        escape_u(0x2028);
      } else if (seq == "\xE2\x80\xA9") {
        escape_u(0x2029);
      } else {
        out.append(seq);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '<':
      case '>':
      case '&':
        escape_u(c);
        break;
      default:
        if (c < 0x20) {
          escape_u(c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void JsonWriter::NewLine() {
  out_.push_back('\n');
  out_.append(2 * stack_.size(), ' ');
}

// Separates a new entry of the innermost container from the previous one.
void JsonWriter::BeginEntry() {
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.count > 0) out_.push_back(',');
  ++top.count;
  if (style_ == Style::kIndented) NewLine();
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  BeginEntry();
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({true, 0});
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({false, 0});
  return *this;
}

JsonWriter& JsonWriter::End() {
  if (stack_.empty()) return *this;
  Level top = stack_.back();
  stack_.pop_back();
  if (style_ == Style::kIndented && top.count > 0) NewLine();
  out_.push_back(top.object ? '}' : ']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeginEntry();
  AppendJsonString(out_, key);
  out_.push_back(':');
  if (style_ == Style::kIndented) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_.append(value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  char buf[24];
  std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
  out_.append(buf);
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::Strings(const std::vector<std::string>& values) {
  BeginArray();
  for (const auto& v : values) String(v);
  return End();
}

// ---- reading ----

JsonFields& JsonFields::Add(std::string_view key, Reader read) {
  fields_.push_back({std::string(key), std::move(read)});
  return *this;
}

const JsonFields::Reader* JsonFields::Find(std::string_view key) const {
  for (const auto& f : fields_) {
    if (EqualFoldAscii(f.key, key)) return &f.read;
  }
  return nullptr;
}

JsonFields& JsonFields::String(std::string_view key, std::string* out) {
  return Add(key, [out](const JsonValue& v, const std::string& path) -> Result<void> {
    if (v.j.is_null()) return Ok();
    if (!v.j.is_string()) return WrongType(path, "a string", v.j);
    *out = v.j.get_ref<const std::string&>();
    return Ok();
  });
}

JsonFields& JsonFields::Bool(std::string_view key, bool* out) {
  return Add(key, [out](const JsonValue& v, const std::string& path) -> Result<void> {
    if (v.j.is_null()) return Ok();
    if (!v.j.is_boolean()) return WrongType(path, "a boolean", v.j);
    *out = v.j.get<bool>();
    return Ok();
  });
}

JsonFields& JsonFields::Int(std::string_view key, int64_t* out) {
  return Add(key, [out](const JsonValue& v, const std::string& path) -> Result<void> {
    if (v.j.is_null()) return Ok();
    if (v.j.is_number_unsigned()) {
      auto u = v.j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail("json: " + path + ": number out of range for a 64-bit integer");
      }
      *out = static_cast<int64_t>(u);
      return Ok();
    }
    if (!v.j.is_number_integer()) return WrongType(path, "an integer", v.j);
    *out = v.j.get<int64_t>();
    return Ok();
  });
}

JsonFields& JsonFields::Strings(std::string_view key, std::vector<std::string>* out) {
  return Add(key, [out](const JsonValue& v, const std::string& path) -> Result<void> {
    out->clear();
    return ReadJsonArray(v, path, [out](const JsonValue& e, const std::string& p) -> Result<void> {
      std::string& item = out->emplace_back();
      if (e.j.is_null()) return Ok();
      if (!e.j.is_string()) return WrongType(p, "a string", e.j);
      item = e.j.get_ref<const std::string&>();
      return Ok();
    });
  });
}

Result<void> ReadJsonObject(const JsonValue& value, const std::string& path,
                            const JsonBinder& bind) {
  if (value.j.is_null()) return Ok();
  if (!value.j.is_object()) return WrongType(path, "an object", value.j);
  JsonFields fields;
  bind(fields);
  for (const auto& [key, item] : value.j.items()) {
    const JsonFields::Reader* read = fields.Find(key);
    if (read == nullptr) continue;
    auto r = (*read)(JsonValue(item), Join(path, key));
    if (!r) return r;
  }
  return Ok();
}

Result<void> ReadJsonArray(const JsonValue& value, const std::string& path,
                           const JsonFields::Reader& each) {
  if (value.j.is_null()) return Ok();
  if (!value.j.is_array()) return WrongType(path, "an array", value.j);
  size_t i = 0;
  for (const auto& item : value.j) {
    auto r = each(JsonValue(item), path + "[" + std::to_string(i) + "]");
    if (!r) return r;
    ++i;
  }
  return Ok();
}

Result<void> DecodeJsonObject(std::string_view text, const JsonBinder& bind) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail("json: unexpected end of input");
  }
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(SanitizeUtf8(text));
  } catch (const nlohmann::ordered_json::exception& e) {
    // The library's texts start with "[json.exception.parse_error.101] "; keep what follows.
    std::string_view what = e.what();
    if (auto close = what.find("] "); !what.empty() && what[0] == '[' && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    return Fail("json: " + std::string(what));
  }
  return ReadJsonObject(JsonValue(doc), "", bind);
}

}  // namespace qv
