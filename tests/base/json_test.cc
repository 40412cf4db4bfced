#include "base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonStringTest, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      // Valid multi-byte text is kept; the line and paragraph separators are escaped.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8z\xe2\x80\xa9", R"("a\u2028z\u2029")"},
      // Each byte that is not valid UTF-8 becomes one U+FFFD.
      {"a\xff", "\"a\xef\xbf\xbd\""},
      {"\x80x", "\"\xef\xbf\xbdx\""},
      {"\xc3", "\"\xef\xbf\xbd\""},                                                  // truncated
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                                  // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},                  // surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // > U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(Quoted(c.in), c.want);
  }
}

void WriteSample(JsonWriter& w) {
  w.BeginObject();
  w.Key("server").String("http://h/<x>");
  w.Key("n").Int(-42);
  w.Key("ok").Bool(true);
  w.Key("none").Null();
  w.Key("list").Strings({"a", "b"});
  w.Key("empty").Strings({});
  w.Key("nested").BeginObject().Key("k").String("v").End();
  w.Key("objs").BeginArray();
  w.BeginObject().Key("x").Int(1).End();
  w.BeginObject().End();
  w.End();
  w.End();
}

TEST(JsonWriterTest, CompactHasNoWhiteSpace) {
  JsonWriter w;
  WriteSample(w);
  EXPECT_EQ(w.str(), R"({"server":"http://h/\u003cx\u003e","n":-42,"ok":true,"none":null,)"
                     R"("list":["a","b"],"empty":[],"nested":{"k":"v"},"objs":[{"x":1},{}]})");
}

TEST(JsonWriterTest, IndentedBytes) {
  JsonWriter w(JsonWriter::Style::kIndented);
  WriteSample(w);
  EXPECT_EQ(std::move(w).Take(),
            "{\n"
            "  \"server\": \"http://h/\\u003cx\\u003e\",\n"
            "  \"n\": -42,\n"
            "  \"ok\": true,\n"
            "  \"none\": null,\n"
            "  \"list\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"nested\": {\n"
            "    \"k\": \"v\"\n"
            "  },\n"
            "  \"objs\": [\n"
            "    {\n"
            "      \"x\": 1\n"
            "    },\n"
            "    {}\n"
            "  ]\n"
            "}");
}

TEST(JsonWriterTest, EmptyAndScalarDocuments) {
  JsonWriter a(JsonWriter::Style::kIndented);
  a.BeginObject().End();
  EXPECT_EQ(a.str(), "{}");
  JsonWriter b;
  b.Int(INT64_MIN);
  EXPECT_EQ(b.str(), "-9223372036854775808");
}

struct Inner {
  std::string name;
  std::vector<std::string> tags;
};
void BindJson(JsonFields& f, Inner& r) { f.String("name", &r.name).Strings("tags", &r.tags); }

struct Outer {
  std::string node_id;
  bool running = false;
  int64_t pid = 0;
  std::vector<std::string> local;
  Inner self;
  std::vector<Inner> peers;
};
void BindJson(JsonFields& f, Outer& r) {
  f.String("nodeId", &r.node_id)
      .Bool("running", &r.running)
      .Int("pid", &r.pid)
      .Strings("local", &r.local)
      .Record("self", &r.self)
      .Records("peers", &r.peers);
}

TEST(JsonReaderTest, ReadsEveryKindOfField) {
  Outer o;
  auto r = DecodeJson(R"( {"nodeId":"ab\u003c","running":true,"pid":4242,
      "local":["1.2.3.4:5",null],"self":{"name":"me","tags":[]},
      "peers":[{"name":"p1","tags":["x"]},null,{"name":"p3"}],"extra":{"deep":[1,2]}} )",
                      o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(o.node_id, "ab<");
  EXPECT_TRUE(o.running);
  EXPECT_EQ(o.pid, 4242);
  EXPECT_EQ(o.local, (std::vector<std::string>{"1.2.3.4:5", ""}));
  EXPECT_EQ(o.self.name, "me");
  ASSERT_EQ(o.peers.size(), 3u);
  EXPECT_EQ(o.peers[0].name, "p1");
  EXPECT_EQ(o.peers[0].tags, std::vector<std::string>{"x"});
  EXPECT_EQ(o.peers[1].name, "");
  EXPECT_EQ(o.peers[2].name, "p3");
}

TEST(JsonReaderTest, KeysMatchWithoutRegardToCaseAndLastWins) {
  Outer o;
  ASSERT_TRUE(DecodeJson(R"({"NODEID":"a","Running":true,"PiD":7,"SELF":{"NAME":"n"}})", o));
  EXPECT_EQ(o.node_id, "a");
  EXPECT_TRUE(o.running);
  EXPECT_EQ(o.pid, 7);
  EXPECT_EQ(o.self.name, "n");

  Outer twice;
  ASSERT_TRUE(DecodeJson(R"({"nodeId":"first","NodeId":"second"})", twice));
  EXPECT_EQ(twice.node_id, "second");
}

TEST(JsonReaderTest, NullAndAbsentLeaveFieldsEmpty) {
  for (const char* text : {"{}", "null",
                           R"({"nodeId":null,"running":null,"pid":null,"local":null,)"
                           R"("self":null,"peers":null})"}) {
    SCOPED_TRACE(text);
    Outer o;
    ASSERT_TRUE(DecodeJson(text, o));
    EXPECT_EQ(o.node_id, "");
    EXPECT_FALSE(o.running);
    EXPECT_EQ(o.pid, 0);
    EXPECT_TRUE(o.local.empty());
    EXPECT_EQ(o.self.name, "");
    EXPECT_TRUE(o.peers.empty());
  }
}

TEST(JsonReaderTest, InvalidUtf8InStringsReadsAsReplacement) {
  Outer o;
  ASSERT_TRUE(DecodeJson("{\"nodeId\":\"a\xff\"}", o));
  EXPECT_EQ(o.node_id, "a\xef\xbf\xbd");
}

TEST(JsonReaderTest, Errors) {
  struct Case {
    std::string text;
    std::string want;  // the whole error text, or its start when it ends with "..."
  };
  const Case cases[] = {
      {"", "json: unexpected end of input"},
      {"  \n", "json: unexpected end of input"},
      {R"({"nodeId":5})", "json: nodeId: want a string, got number"},
      {R"({"running":"yes"})", "json: running: want a boolean, got string"},
      {R"({"pid":1.5})", "json: pid: want an integer, got number"},
      {R"({"pid":"1"})", "json: pid: want an integer, got string"},
      {R"({"pid":18446744073709551615})", "json: pid: number out of range for a 64-bit integer"},
      {R"({"local":"1.2.3.4:5"})", "json: local: want an array, got string"},
      {R"({"local":["a",1]})", "json: local[1]: want a string, got number"},
      {R"({"self":[]})", "json: self: want an object, got array"},
      {R"({"peers":[{"name":"a"},{"tags":{}}]})", "json: peers[1].tags: want an array, got object"},
      {R"({"peers":[true]})", "json: peers[0]: want an object, got boolean"},
      {"[1]", "json: value: want an object, got array"},
      {R"({"nodeId":"a"} x)", "json: parse error..."},
      {R"({"nodeId":)", "json: parse error..."},
      {"nul", "json: parse error..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Outer o;
    auto r = DecodeJson(c.text, o);
    ASSERT_FALSE(r);
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(r.error().Text().starts_with(c.want.substr(0, c.want.size() - 3)))
          << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

// Hostile texts are refused whole, with the limit named, however they are built; texts at the
// limits still read.
TEST(JsonReaderTest, WidthAndDepthAreCapped) {
  auto object_of = [](size_t members) {
    std::string text = R"({"nodeId":"a")";
    for (size_t i = 1; i < members; ++i) text += ",\"k" + std::to_string(i) + "\":" + "1";
    return text + "}";
  };
  // nodeId, then an unknown key whose value nests `levels` arrays deep below the object.
  auto nested = [](size_t levels) {
    return R"({"nodeId":"a","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  const std::string too_wide = "json: an object has more than 1000 members (the limit)";
  const std::string too_deep = "json: values nest more than 64 deep (the limit)";
  struct Case {
    std::string name, text, want;  // want: "" when the text reads
  };
  const Case cases[] = {
      {"100000 distinct keys", object_of(100000), too_wide},
      {"1001 keys", object_of(1001), too_wide},
      {"1000 keys", object_of(1000), ""},
      {"a wide object inside an array", R"({"peers":[)" + object_of(1001) + "]}", too_wide},
      {"the same key 1001 times",
       R"({"x":1)" +
           [] {
             std::string t;
             for (int i = 0; i < 1000; ++i) t += R"(,"x":1)";
             return t;
           }() +
           "}",
       too_wide},
      {"63 levels below the object", nested(63), ""},
      {"64 levels below the object", nested(64), too_deep},
      {"100000 levels below the object", nested(100000), too_deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outer o;
    auto r = DecodeJson(c.text, o);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(o.node_id, "a");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

// Only the value of the last of several same keys is read, so an earlier one of the wrong type
// does not matter; a later wrong one does.
TEST(JsonReaderTest, OnlyTheLastOfRepeatedKeysIsRead) {
  Outer o;
  auto r = DecodeJson(R"({"nodeId":5,"NODEID":"b","peers":[{"name":"x"}],"Peers":[]})", o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(o.node_id, "b");
  EXPECT_TRUE(o.peers.empty());
  Outer bad;
  r = DecodeJson(R"({"nodeId":"a","nodeid":5})", bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "json: nodeid: want a string, got number");
}

TEST(JsonRoundTripTest, WrittenStringsReadBack) {
  const std::string tricky = "<&>\"\\\n\x01 \xe2\x80\xa8 caf\xc3\xa9";
  JsonWriter w;
  w.BeginObject().Key("nodeId").String(tricky).Key("local").Strings({tricky, ""}).End();
  Outer o;
  ASSERT_TRUE(DecodeJson(w.str(), o));
  EXPECT_EQ(o.node_id, tricky);
  EXPECT_EQ(o.local, (std::vector<std::string>{tricky, ""}));
}

}  // namespace
}  // namespace qv
