// The JSON rules every record of the client follows.
//
// Writing: records are written by hand-coded functions over JsonWriter, so the keys come out in
// the order the function writes them and the function decides which empty fields to leave out.
// Strings are escaped the same way everywhere: the standard escapes, <, >, &, U+2028 and U+2029
// as \u003c-style escapes with lower-case hex, and each byte of invalid UTF-8 replaced by U+FFFD.
//
// Reading: a record declares its fields once, in a function found by argument-dependent lookup,
//   void BindJson(JsonFields& f, MyRecord& r) { f.String("nodeId", &r.NodeId); ... }
// and DecodeJson(text, record) fills it. Keys match without regard to ASCII letter case,
// unknown keys are ignored, an absent key or a null leaves the field as it was (empty in a fresh
// record), and a value of the wrong JSON type is an error naming the field. When one key
// appears several times (also in different letter case), the last one wins: only its value is
// read.
//
// Decoding takes time linear in the input. Text from outside is bounded: an object may have
// at most kJsonMaxMembers members and values may nest at most kJsonMaxDepth deep; beyond
// either the whole text is refused with an error that names the limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv {

// Far above what any record of ours holds (the widest has about ten keys, the deepest four
// levels), far below what would let a hostile text cost much.
inline constexpr size_t kJsonMaxMembers = 1000;
inline constexpr size_t kJsonMaxDepth = 64;

class JsonWriter {
 public:
  enum class Style {
    kCompact,   // no white space at all
    kIndented,  // one entry per line, two spaces per level, "key": value
  };

  explicit JsonWriter(Style style = Style::kCompact) : style_(style) {}

  // The calls must form one well-nested value: inside an object every value follows a Key.
  JsonWriter& BeginObject();
  JsonWriter& BeginArray();
  JsonWriter& End();  // closes the innermost open object or array
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Bool(bool value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Null();
  // An array of strings; an empty list is written as [], never as null.
  JsonWriter& Strings(const std::vector<std::string>& values);

  const std::string& str() const& { return out_; }
  std::string Take() && { return std::move(out_); }

 private:
  struct Level {
    bool object;
    int count;
  };
  void BeginEntry();
  void BeforeValue();
  void NewLine();

  Style style_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  std::string out_;
};

// Appends s as a quoted JSON string with the escapes described above.
void AppendJsonString(std::string& out, std::string_view s);

// A parsed JSON value; only json.cc sees inside it.
class JsonValue;

// The fields of one record, as its BindJson function declares them. The pointers must outlive
// the decoding.
class JsonFields {
 public:
  // Reads one value found under a key; path names it in error texts ("peers[0].publicKey").
  using Reader = std::function<Result<void>(const JsonValue& value, const std::string& path)>;

  JsonFields& String(std::string_view key, std::string* out);
  JsonFields& Bool(std::string_view key, bool* out);
  JsonFields& Int(std::string_view key, int64_t* out);
  // An integer that may be missing: absent or null leaves it as it was (none in a fresh record).
  JsonFields& Int(std::string_view key, std::optional<int64_t>* out);
  // An array of strings; a null element reads as an empty string.
  JsonFields& Strings(std::string_view key, std::vector<std::string>* out);
  // A nested record (its type has a BindJson of its own).
  template <typename T>
  JsonFields& Record(std::string_view key, T* out);
  // An array of nested records; a null element reads as an empty record.
  template <typename T>
  JsonFields& Records(std::string_view key, std::vector<T>* out);

  JsonFields& Add(std::string_view key, Reader read);

  // The reader bound to key (compared without regard to ASCII case), or nullptr.
  const Reader* Find(std::string_view key) const;
  // The position of key's field in declaration order, or -1.
  int IndexOf(std::string_view key) const;
  size_t Size() const { return fields_.size(); }
  const Reader& At(size_t i) const { return fields_[i].read; }

 private:
  struct Field {
    std::string key;
    Reader read;
  };
  std::vector<Field> fields_;
};

using JsonBinder = std::function<void(JsonFields&)>;

// Reads an object (or null, which changes nothing) into the fields that bind declares.
Result<void> ReadJsonObject(const JsonValue& value, const std::string& path,
                            const JsonBinder& bind);
// Reads an array (or null, which changes nothing), calling each for every element in order.
Result<void> ReadJsonArray(const JsonValue& value, const std::string& path,
                           const JsonFields::Reader& each);
// Parses text as exactly one JSON value and reads it as an object into bind's fields. An empty
// input, a syntax error or trailing bytes after the value are errors ("json: ...").
Result<void> DecodeJsonObject(std::string_view text, const JsonBinder& bind);

// Fills record from text; on error the record may be partly filled.
template <typename T>
Result<void> DecodeJson(std::string_view text, T& record) {
  return DecodeJsonObject(text, [&record](JsonFields& f) { BindJson(f, record); });
}

template <typename T>
JsonFields& JsonFields::Record(std::string_view key, T* out) {
  return Add(key, [out](const JsonValue& v, const std::string& path) {
    return ReadJsonObject(v, path, [out](JsonFields& f) { BindJson(f, *out); });
  });
}

template <typename T>
JsonFields& JsonFields::Records(std::string_view key, std::vector<T>* out) {
  return Add(key, [out](const JsonValue& v, const std::string& path) -> Result<void> {
    out->clear();
    return ReadJsonArray(v, path, [out](const JsonValue& e, const std::string& p) {
      T& item = out->emplace_back();
      return ReadJsonObject(e, p, [&item](JsonFields& f) { BindJson(f, item); });
    });
  });
}

}  // namespace qv
