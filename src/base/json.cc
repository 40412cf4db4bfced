#include "base/json.h"

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/strings.h"

namespace qv {

// A parsed value. Objects keep their members in input order, duplicates included, so that the
// reader can let the last of several same keys (in any letter case) win; nothing is looked up
// or merged while parsing, which keeps parsing linear in the input.
class JsonValue {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  std::string s;
  std::vector<JsonValue> items;   // array elements or object member values
  std::vector<std::string> keys;  // object member keys, one per item

  // The names the library this replaced used in its texts; error texts keep them.
  std::string_view TypeName() const {
    switch (kind) {
      case Kind::kNull:
        return "null";
      case Kind::kBool:
        return "boolean";
      case Kind::kInt:
      case Kind::kUint:
      case Kind::kFloat:
        return "number";
      case Kind::kString:
        return "string";
      case Kind::kArray:
        return "array";
      case Kind::kObject:
        return "object";
    }
    return "value";
  }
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
                                 const JsonValue& got) {
  std::string text = "json: ";
  text.append(path.empty() ? "value" : path);
  text.append(": want ");
  text.append(want);
  text.append(", got ");
  text.append(got.TypeName());
  return Fail(std::move(text));
}

// Builds a JsonValue from the parser's events, refusing objects that are too wide and values
// that nest too deep as soon as they show.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(JsonValue& root) : root_(root) {}

  bool null() override { return Put(JsonValue{}) != nullptr; }
  bool boolean(bool v) override {
    JsonValue j;
    j.kind = JsonValue::Kind::kBool;
    j.b = v;
    return Put(std::move(j)) != nullptr;
  }
  bool number_integer(number_integer_t v) override {
    JsonValue j;
    j.kind = JsonValue::Kind::kInt;
    j.i = v;
    return Put(std::move(j)) != nullptr;
  }
  bool number_unsigned(number_unsigned_t v) override {
    JsonValue j;
    j.kind = JsonValue::Kind::kUint;
    j.u = v;
    return Put(std::move(j)) != nullptr;
  }
  bool number_float(number_float_t, const string_t&) override {
    JsonValue j;
    j.kind = JsonValue::Kind::kFloat;
    return Put(std::move(j)) != nullptr;
  }
  bool string(string_t& v) override {
    JsonValue j;
    j.kind = JsonValue::Kind::kString;
    j.s = std::move(v);
    return Put(std::move(j)) != nullptr;
  }
  bool binary(binary_t&) override { return Refuse("json: binary values are not JSON"); }
  bool start_object(size_t) override { return Open(JsonValue::Kind::kObject); }
  bool key(string_t& k) override {
    JsonValue& obj = *open_.back();
    if (obj.keys.size() >= kJsonMaxMembers) {
      return Refuse("json: an object has more than " + std::to_string(kJsonMaxMembers) +
                    " members (the limit)");
    }
    obj.keys.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(size_t) override { return Open(JsonValue::Kind::kArray); }
  bool end_array() override { return Close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The library's texts start with "[json.exception.parse_error.101] "; keep what follows.
    std::string_view what = e.what();
    if (auto close = what.find("] "); !what.empty() && what[0] == '[' && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    return Refuse("json: " + std::string(what));
  }

  const std::optional<std::string>& Problem() const { return error_; }

 private:
  // Places a finished value: the root, the next array element or the current member's value.
  JsonValue* Put(JsonValue v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    JsonValue& parent = *open_.back();
    parent.items.push_back(std::move(v));
    return &parent.items.back();
  }
  bool Open(JsonValue::Kind kind) {
    if (open_.size() >= kJsonMaxDepth) {
      return Refuse("json: values nest more than " + std::to_string(kJsonMaxDepth) +
                    " deep (the limit)");
    }
    JsonValue v;
    v.kind = kind;
    // Containers below an open one live in its items, which grow only at the innermost level,
    // so the pointers kept here stay valid.
    open_.push_back(Put(std::move(v)));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }
  bool Refuse(std::string text) {
    if (!error_) error_ = std::move(text);
    return false;
  }

  JsonValue& root_;
  std::vector<JsonValue*> open_;
  std::optional<std::string> error_;
};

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

int JsonFields::IndexOf(std::string_view key) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (EqualFoldAscii(fields_[i].key, key)) return static_cast<int>(i);
  }
  return -1;
}

const JsonFields::Reader* JsonFields::Find(std::string_view key) const {
  int i = IndexOf(key);
  return i < 0 ? nullptr : &fields_[static_cast<size_t>(i)].read;
}

using Kind = JsonValue::Kind;

JsonFields& JsonFields::String(std::string_view key, std::string* out) {
  return Add(key, [out](const JsonValue& v, const std::string& path) -> Result<void> {
    if (v.kind == Kind::kNull) return Ok();
    if (v.kind != Kind::kString) return WrongType(path, "a string", v);
    *out = v.s;
    return Ok();
  });
}

JsonFields& JsonFields::Bool(std::string_view key, bool* out) {
  return Add(key, [out](const JsonValue& v, const std::string& path) -> Result<void> {
    if (v.kind == Kind::kNull) return Ok();
    if (v.kind != Kind::kBool) return WrongType(path, "a boolean", v);
    *out = v.b;
    return Ok();
  });
}

namespace {

// A value that is not null as a signed 64-bit integer.
Result<void> ReadInt(const JsonValue& v, const std::string& path, int64_t& out) {
  if (v.kind == Kind::kUint) {
    if (v.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail("json: " + path + ": number out of range for a 64-bit integer");
    }
    out = static_cast<int64_t>(v.u);
    return Ok();
  }
  if (v.kind != Kind::kInt) return WrongType(path, "an integer", v);
  out = v.i;
  return Ok();
}

}  // namespace

JsonFields& JsonFields::Int(std::string_view key, int64_t* out) {
  return Add(key, [out](const JsonValue& v, const std::string& path) -> Result<void> {
    if (v.kind == Kind::kNull) return Ok();
    return ReadInt(v, path, *out);
  });
}

JsonFields& JsonFields::Int(std::string_view key, std::optional<int64_t>* out) {
  return Add(key, [out](const JsonValue& v, const std::string& path) -> Result<void> {
    if (v.kind == Kind::kNull) return Ok();
    int64_t n = 0;
    if (auto r = ReadInt(v, path, n); !r) return r;
    *out = n;
    return Ok();
  });
}

JsonFields& JsonFields::Strings(std::string_view key, std::vector<std::string>* out) {
  return Add(key, [out](const JsonValue& v, const std::string& path) -> Result<void> {
    out->clear();
    return ReadJsonArray(v, path, [out](const JsonValue& e, const std::string& p) -> Result<void> {
      std::string& item = out->emplace_back();
      if (e.kind == Kind::kNull) return Ok();
      if (e.kind != Kind::kString) return WrongType(p, "a string", e);
      item = e.s;
      return Ok();
    });
  });
}

Result<void> ReadJsonObject(const JsonValue& value, const std::string& path,
                            const JsonBinder& bind) {
  if (value.kind == Kind::kNull) return Ok();
  if (value.kind != Kind::kObject) return WrongType(path, "an object", value);
  JsonFields fields;
  bind(fields);
  // First which member each field takes (the last one that matches it), then those members in
  // input order: one pass over the members each, whatever the input repeats.
  std::vector<int> field_of(value.keys.size());
  std::vector<size_t> last(fields.Size(), value.keys.size());
  for (size_t m = 0; m < value.keys.size(); ++m) {
    field_of[m] = fields.IndexOf(value.keys[m]);
    if (field_of[m] >= 0) last[static_cast<size_t>(field_of[m])] = m;
  }
  for (size_t m = 0; m < value.keys.size(); ++m) {
    if (field_of[m] < 0) continue;
    auto f = static_cast<size_t>(field_of[m]);
    if (last[f] != m) continue;
    auto r = fields.At(f)(value.items[m], Join(path, value.keys[m]));
    if (!r) return r;
  }
  return Ok();
}

Result<void> ReadJsonArray(const JsonValue& value, const std::string& path,
                           const JsonFields::Reader& each) {
  if (value.kind == Kind::kNull) return Ok();
  if (value.kind != Kind::kArray) return WrongType(path, "an array", value);
  for (size_t i = 0; i < value.items.size(); ++i) {
    auto r = each(value.items[i], path + "[" + std::to_string(i) + "]");
    if (!r) return r;
  }
  return Ok();
}

Result<void> DecodeJsonObject(std::string_view text, const JsonBinder& bind) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail("json: unexpected end of input");
  }
  JsonValue doc;
  Builder builder(doc);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(SanitizeUtf8(text), &builder);
  } catch (const nlohmann::json::exception& e) {
    return Fail("json: " + std::string(e.what()));
  }
  if (!ok) return Fail(builder.Problem().value_or("json: parse error"));
  return ReadJsonObject(doc, "", bind);
}

}  // namespace qv
