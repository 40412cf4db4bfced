#include "wg/messages.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::wg {
namespace {

std::vector<uint8_t> Message(uint8_t type, size_t size) {
  std::vector<uint8_t> m(size, 0x77);
  if (size >= 4) {
    m[0] = type;
    m[1] = m[2] = m[3] = 0;
  }
  return m;
}

TEST(Messages, PeekType) {
  EXPECT_EQ(PeekMessageType(Message(1, 4)), MessageType::kInitiation);
  EXPECT_EQ(PeekMessageType(Message(4, 32)), MessageType::kTransport);
  EXPECT_EQ(PeekMessageType(Message(0, 148)), std::nullopt);
  EXPECT_EQ(PeekMessageType(Message(5, 148)), std::nullopt);
  EXPECT_EQ(PeekMessageType(Message(1, 3)), std::nullopt);
  auto reserved = Message(1, 148);
  reserved[2] = 1;  // the three bytes after the type must be zero
  EXPECT_EQ(PeekMessageType(reserved), std::nullopt);
}

// Handshake messages have one valid length each; a truncated, oversized or mistyped one is
// refused before any cryptography runs.
TEST(Messages, ParseAcceptsOnlyTheExactLengthAndType) {
  struct Case {
    uint8_t type;
    size_t size;
    bool initiation, response, cookie, transport;
  } cases[] = {
      {1, 148, true, false, false, false},  {1, 147, false, false, false, false},
      {1, 149, false, false, false, false}, {2, 92, false, true, false, false},
      {2, 91, false, false, false, false},  {2, 148, false, false, false, false},
      {3, 64, false, false, true, false},   {3, 65, false, false, false, false},
      {1, 92, false, false, false, false},  {4, 31, false, false, false, false},
      {4, 32, false, false, false, true},   {4, 1500, false, false, false, true},
      {3, 148, false, false, false, false}, {4, 64, false, false, false, true},
  };
  for (const auto& c : cases) {
    auto m = Message(c.type, c.size);
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " size " << c.size);
    EXPECT_EQ(ParseInitiation(m).has_value(), c.initiation);
    EXPECT_EQ(ParseResponse(m).has_value(), c.response);
    EXPECT_EQ(ParseCookieReply(m).has_value(), c.cookie);
    EXPECT_EQ(ParseTransportHeader(m).has_value(), c.transport);
  }
}

TEST(Messages, FieldsAreLittleEndianOnTheWire) {
  auto m = Message(4, 48);
  for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<uint8_t>(0x10 + i);
  for (int i = 0; i < 8; ++i) m[8 + i] = static_cast<uint8_t>(0x20 + i);
  auto h = ParseTransportHeader(m);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->receiver, 0x13121110u);
  EXPECT_EQ(h->counter, 0x2726252423222120u);

  MessageResponse r{};
  r.type = 2;
  r.sender = 0x04030201;
  auto bytes = AsBytes(r);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[4], 1);
  EXPECT_EQ(bytes[7], 4);
  EXPECT_EQ(ParseResponse(bytes)->sender, 0x04030201u);
}

TEST(Messages, PaddedLength) {
  struct Case {
    size_t len, mtu, want;
  } cases[] = {
      {0, 1420, 0},       {1, 1420, 16},      {16, 1420, 16},     {17, 1420, 32},
      {1415, 1420, 1420}, {1420, 1420, 1420}, {1408, 1420, 1408}, {1409, 1420, 1420},
      {1500, 1420, 1500}, {100, 0, 112},      {1279, 1280, 1280}, {1270, 1280, 1280},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PaddedLength(c.len, c.mtu), c.want) << c.len << "/" << c.mtu;
}

}  // namespace
}  // namespace qv::wg
