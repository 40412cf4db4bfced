/*
 * Pins down the wire format of a frame and the text form of a node id. Frames are built by hand or
 * with Encode, then read back through both Parse, which returns an owning Frame or an error text,
 * and ParseView, which fills a view and reports only success or failure. Node ids go through
 * ParseId and come back through FormatId. The tests share no state, so they can run in any order.
 */
#include "frame/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::frame {
namespace {

NodeId Filled(uint8_t b) {
  NodeId id;
  id.fill(b);
  return id;
}

// Fills everything after the type byte with 0x11, so both ids of a header built here equal
// Filled(0x11) and no payload follows.
std::vector<uint8_t> Header(uint8_t version, uint8_t type) {
  std::vector<uint8_t> d = {'Q', 'R', 'V', 'N', version, type};
  d.resize(kHeaderLen, 0x11);
  return d;
}

TEST(Frame, WorkedExampleBytes) {
  Frame f{kTypeData, Filled(0xa1), Filled(0xb2), {1, 2, 3}};
  std::vector<uint8_t> want = {'Q', 'R', 'V', 'N', 0x01, 0x05};
  want.insert(want.end(), 16, 0xa1);
  want.insert(want.end(), 16, 0xb2);
  want.insert(want.end(), {1, 2, 3});
  EXPECT_EQ(Encode(f), want);
  // 4 magic bytes, version, type and two 16-byte ids make 38, plus 3 of payload.
  ASSERT_EQ(want.size(), 41u);

  auto got = Parse(want);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, f);
}

TEST(Frame, RoundTripsEveryTypeAndEmptyPayload) {
  for (uint8_t t = kTypeStun; t <= kTypeData; ++t) {
    for (const std::vector<uint8_t>& payload :
         {std::vector<uint8_t>{}, std::vector<uint8_t>(1500, t)}) {
      // The two ids must differ, or swapped source and destination fields would go unnoticed: type
      // 5 gives 0x05 bytes against 0xf5 bytes.
      Frame f{t, Filled(t), Filled(uint8_t(0xf0 | t)), payload};
      auto wire = Encode(f);
      EXPECT_EQ(wire.size(), kHeaderLen + payload.size());
      auto got = Parse(wire);
      ASSERT_TRUE(got) << int(t) << ": " << got.error().Text();
      EXPECT_EQ(*got, f) << int(t);

      FrameView v;
      ASSERT_TRUE(ParseView(wire, v));
      EXPECT_EQ(v.type, t);
      EXPECT_EQ(v.src, f.src);
      EXPECT_EQ(v.dst, f.dst);
      EXPECT_EQ(std::vector<uint8_t>(v.payload.begin(), v.payload.end()), payload);
    }
  }
}

TEST(Frame, ParseErrorsInOrder) {
  // Takes the bytes by value, so each case changes its own copy and `valid` stays intact for the
  // next.
  auto with = [](std::vector<uint8_t> d, size_t at, uint8_t v) {
    d[at] = v;
    return d;
  };
  auto valid = Header(1, kTypeProbe);
  std::vector<uint8_t> short_valid(valid.begin(), valid.end() - 1);
  // Wrong in both length and magic; expecting "short frame" fixes the length check as the first
  // one.
  std::vector<uint8_t> short_garbage(37, 0xff);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    std::string want;
  } cases[] = {
      {"empty", {}, "short frame"},
      {"37 bytes of a valid header", short_valid, "short frame"},
      {"short with wrong magic", short_garbage, "short frame"},
      {"wrong magic", with(valid, 0, 'q'), "unknown frame"},
      {"last magic byte", with(valid, 3, 'M'), "unknown frame"},
      {"version 2", Header(2, kTypeData), "unknown frame"},
      {"version 0", Header(0, kTypeData), "unknown frame"},
      // Magic and version are checked before the type.
      {"bad version and bad type", Header(2, 0), "unknown frame"},
      {"type 0", Header(1, 0), "unknown frame type 0"},
      {"type 6", Header(1, 6), "unknown frame type 6"},
      {"type 255", Header(1, 255), "unknown frame type 255"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.data);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
    // ParseView gives no error text, so only the refusal itself can be compared with Parse.
    FrameView v;
    EXPECT_FALSE(ParseView(c.data, v)) << c.name;
  }
}

TEST(Frame, ExactHeaderParsesWithEmptyPayload) {
  auto got = Parse(Header(1, kTypeStun));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, kTypeStun);
  EXPECT_EQ(got->src, Filled(0x11));
  EXPECT_EQ(got->dst, Filled(0x11));
  EXPECT_TRUE(got->payload.empty());
}

TEST(Frame, ParsedPayloadIsACopy) {
  auto wire = Encode(Frame{kTypeData, Filled(1), Filled(2), {7, 8, 9}});
  auto got = Parse(wire);
  ASSERT_TRUE(got);
  // Had the parsed frame still pointed into the wire buffer, its payload and source would now read
  // as zeros.
  std::fill(wire.begin(), wire.end(), 0);
  EXPECT_EQ(got->payload, (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_EQ(got->src, Filled(1));
}

TEST(NodeIdText, ParseAndFormat) {
  const std::string lower = "0123456789abcdef0a1b2c3d4e5f6789";
  NodeId want = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x67, 0x89};
  // Either case is accepted, even mixed within one id, but formatting gives lowercase, so text
  // does not always round-trip unchanged.
  for (const std::string& text : {lower, std::string("0123456789ABCDEF0A1B2C3D4E5F6789"),
                                  std::string("0123456789aBcDeF0A1b2C3d4E5f6789")}) {
    auto id = ParseId(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(*id, want) << text;
    EXPECT_EQ(FormatId(*id), lower) << text;
  }
  EXPECT_EQ(FormatId(Filled(0xff)), std::string(32, 'f'));
  EXPECT_EQ(FormatId(NodeId{}), std::string(32, '0'));
}

TEST(NodeIdText, Invalid) {
  // Wrong lengths, both odd and even, stand beside texts of exactly 32 characters with one bad
  // character. The "0x" case is 2 + 30 characters, so its length passes and the 'x' must be what
  // fails; the last case carries a real NUL as its 32nd character.
  const std::string bad[] = {
      "",
      std::string(31, 'a'),
      std::string(33, 'a'),
      std::string(31, 'a') + "g",
      std::string(30, 'a') + " a",
      std::string(32, 'a').replace(4, 1, "-"),
      std::string(34, 'a'),
      std::string("0x") + std::string(30, 'a'),
      std::string(31, 'a') + std::string(1, '\0'),
  };
  for (const auto& text : bad) {
    auto id = ParseId(text);
    ASSERT_FALSE(id) << Quote(text);
    EXPECT_EQ(id.error().Text(), "invalid node id") << Quote(text);
  }
}

}  // namespace
}  // namespace qv::frame
