/*
 * Checks how a list of peer records becomes configuration text for the tunnel engine. ApplyPeers
 * compares the records with an AppliedSet, which holds the node id and address last accepted for
 * each hex key, and sends the differences in one call. The helpers build records and the expected
 * text from small numbers, so the same number gives a key in Base64 for the record and in hex for
 * the engine. FakeEngine keeps each text it receives and can be told to refuse. The set may change
 * only after the engine accepts, so the tests look at both the calls and the set.
 */
#include "client/peers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/testing/fake_engine.h"

namespace qv::client {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Keys of 32 bytes: byte value n repeated, in Base64 and in hex.
std::string KeyB64(int n) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 32 equal bytes b: every 3-byte group encodes to the same 4 characters; 30 bytes are 10
  // groups, the last 2 bytes plus padding make "xyz=".
  uint8_t b = static_cast<uint8_t>(n);
  // For n = 1 the four indexes are 0, 16, 4 and 1, which gives "AQEB".
  std::string g = {kAlpha[b >> 2], kAlpha[((b & 3) << 4) | (b >> 4)],
                   kAlpha[((b & 15) << 2) | (b >> 6)], kAlpha[b & 63]};
  std::string s;
  for (int i = 0; i < 10; ++i) s += g;
  // The last two bytes hold 16 bits, so the third character carries only four of them, shifted
  // left by two. For n = 1 this is "AQE=", and the whole key has 40 + 4 = 44 characters.
  s += {kAlpha[b >> 2], kAlpha[((b & 3) << 4) | (b >> 4)], kAlpha[(b & 15) << 2], '='};
  return s;
}
std::string KeyHex(int n) {
  // Room for two digits and the NUL, so n must stay within 0 to 255; a larger one would be cut
  // short.
  char two[3];
  snprintf(two, sizeof two, "%02x", n);
  std::string s;
  for (int i = 0; i < 32; ++i) s += two;
  return s;
}
std::string Id(int n) {
  char two[3];
  snprintf(two, sizeof two, "%02x", n);
  std::string s;
  // A node id is 32 hex digits, here one byte written 16 times.
  for (int i = 0; i < 16; ++i) s += two;
  return s;
}

records::Peer P(int key, int id, std::string addr, std::string host = "h") {
  // Key and id are separate arguments so that a test can change one and keep the other, as when a
  // node gets a new key.
  records::Peer p;
  p.node_id = Id(id);
  p.hostname = std::move(host);
  p.public_key = KeyB64(key);
  p.address = std::move(addr);
  return p;
}

std::string Block(int key, const std::string& id, const std::string& addr) {
  // The order of the lines counts, because some tests compare this text whole. In WireGuard's
  // configuration protocol replace_allowed_ips drops the peer's earlier addresses, so a changed
  // address does not leave the old one in force.
  return "public_key=" + KeyHex(key) + "\nendpoint=peer:" + id +
         "\nreplace_allowed_ips=true\nallowed_ip=" + addr +
         "/32\npersistent_keepalive_interval=25\n";
}
std::string Removal(int key) { return "public_key=" + KeyHex(key) + "\nremove=true\n"; }

// Splits a configuration text into its peer blocks (each starts with "public_key=").
std::vector<std::string> Blocks(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    // Starting at pos + 1 skips the "public_key=" that opens the current block; a search from pos
    // would find it again and the loop would never advance.
    size_t next = text.find("public_key=", pos + 1);
    if (next == std::string::npos) next = text.size();
    out.push_back(text.substr(pos, next - pos));
    pos = next;
  }
  return out;
}

AppliedSet Known(std::initializer_list<std::pair<int, AppliedPeer>> entries) {
  AppliedSet k;
  for (const auto& [key, ap] : entries) k[KeyHex(key)] = ap;
  return k;
}

TEST(PeersTest, IpcPeerBlock) {
  auto block = IpcPeer(KeyHex(1), P(1, 0xab, "10.7.0.3"));
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(*block, "public_key=" + KeyHex(1) + "\nendpoint=peer:" + Id(0xab) +
                        "\nreplace_allowed_ips=true\nallowed_ip=10.7.0.3/32\n"
                        "persistent_keepalive_interval=25\n");
  // Upper-case ids are valid and kept as received; anything else is refused.
  auto upper = P(1, 0xab, "10.7.0.3");
  upper.node_id = "ABABABABABABABABABABABABABABABAB";
  ASSERT_TRUE(IpcPeer(KeyHex(1), upper).has_value());
  EXPECT_THAT(*IpcPeer(KeyHex(1), upper), ::testing::HasSubstr("endpoint=peer:ABAB"));
  // The bad ids are empty, too short, two digits too long (34), and of the right length but with a
  // "g" in it.
  for (const std::string& bad :
       std::vector<std::string>{"", "abab", Id(1) + "ab", Id(1).replace(0, 1, "g")}) {
    auto p = P(1, 1, "10.7.0.3");
    p.node_id = bad;
    auto r = IpcPeer(KeyHex(1), p);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid node id");
  }
}

// One sequence of maps through one applied set, as successive synchronisations see them.
TEST(PeersTest, SendsOnlyTheDifferences) {
  FakeEngine engine;
  AppliedSet known;
  std::vector<records::Peer> map = {P(1, 1, "10.7.0.1"), P(2, 2, "10.7.0.2"), P(3, 3, "10.7.0.3")};

  // Three new peers: one call, three full blocks, no removals.
  ASSERT_TRUE(ApplyPeers(engine, known, map).has_value());
  ASSERT_EQ(engine.calls.size(), 1u);
  // Compared without regard to order, since the order of blocks for different peers is not part of
  // what is checked.
  EXPECT_THAT(Blocks(engine.calls[0]),
              UnorderedElementsAre(Block(1, Id(1), "10.7.0.1"), Block(2, Id(2), "10.7.0.2"),
                                   Block(3, Id(3), "10.7.0.3")));
  EXPECT_EQ(known,
            Known({{1, {Id(1), "10.7.0.1"}}, {2, {Id(2), "10.7.0.2"}}, {3, {Id(3), "10.7.0.3"}}}));

  // The same map, and one that differs only in what the engine never sees: no call.
  ASSERT_TRUE(ApplyPeers(engine, known, map).has_value());
  map[0].hostname = "renamed";
  map[0].public_endpoint = "192.0.2.1:4000";
  map[0].local = {"198.18.0.1:4000"};
  ASSERT_TRUE(ApplyPeers(engine, known, map).has_value());
  EXPECT_EQ(engine.calls.size(), 1u);

  // An address change: the whole block of that peer alone.
  map[1].address = "10.7.0.22";
  ASSERT_TRUE(ApplyPeers(engine, known, map).has_value());
  ASSERT_EQ(engine.calls.size(), 2u);
  EXPECT_EQ(engine.calls[1], Block(2, Id(2), "10.7.0.22"));
  EXPECT_EQ(known.at(KeyHex(2)), (AppliedPeer{Id(2), "10.7.0.22"}));

  // A key change: removal of the old key before the block of the new one.
  map[2].public_key = KeyB64(4);
  ASSERT_TRUE(ApplyPeers(engine, known, map).has_value());
  ASSERT_EQ(engine.calls.size(), 3u);
  // Compared as one string, because here the order does matter. The record keeps its id and
  // address; to the engine a new key is nonetheless another peer.
  EXPECT_EQ(engine.calls[2], Removal(3) + Block(4, Id(3), "10.7.0.3"));
  EXPECT_FALSE(known.contains(KeyHex(3)));
  EXPECT_TRUE(known.contains(KeyHex(4)));

  // A peer leaves: its removal block alone.
  map.erase(map.begin());
  ASSERT_TRUE(ApplyPeers(engine, known, map).has_value());
  ASSERT_EQ(engine.calls.size(), 4u);
  EXPECT_EQ(engine.calls[3], Removal(1));
  EXPECT_EQ(known.size(), 2u);

  // An empty map: removals only, and the set ends empty.
  ASSERT_TRUE(ApplyPeers(engine, known, {}).has_value());
  ASSERT_EQ(engine.calls.size(), 5u);
  // Keys 2 and 4 are what is left: 3 was replaced by 4, and 1 has already been removed.
  EXPECT_THAT(Blocks(engine.calls[4]), UnorderedElementsAre(Removal(2), Removal(4)));
  EXPECT_THAT(known, IsEmpty());
}

TEST(PeersTest, DuplicateKeysTakeTheLaterRecord) {
  FakeEngine engine;
  AppliedSet known;
  ASSERT_TRUE(ApplyPeers(engine, known, {P(1, 1, "10.7.0.1"), P(1, 9, "10.7.0.9")}).has_value());
  ASSERT_EQ(engine.calls.size(), 1u);
  // The first record leaves no trace: one block is sent, not two for the same key.
  EXPECT_EQ(engine.calls[0], Block(1, Id(9), "10.7.0.9"));
  EXPECT_EQ(known, Known({{1, {Id(9), "10.7.0.9"}}}));
}

TEST(PeersTest, FailuresSendNothingAndKeepTheSet) {
  const AppliedSet before = Known({{1, {Id(1), "10.7.0.1"}}});
  // Forty characters decode to 30 bytes and "AA==" adds one more. The text is still 44 characters
  // long, so checking its length alone would let it through.
  std::string short_key = KeyB64(5).substr(0, 40) + "AA==";  // 31 bytes
  std::string long_key = KeyB64(5) + "AAAA";                 // text after the padding
  struct Case {
    std::string name;
    std::vector<records::Peer> peers;
    // Makes the fake engine refuse the text. In the other cases the records themselves are at
    // fault, and the engine must not be called.
    bool refuse;
    std::string error;
    int calls;
  };
  auto with_key = [](std::string key, std::string host) {
    auto p = P(2, 2, "10.7.0.2", std::move(host));
    p.public_key = std::move(key);
    return p;
  };
  auto bad_id = P(2, 2, "10.7.0.2");
  bad_id.node_id = "not-an-id";
  // An empty address gets past the checks on the records and is left for the engine to refuse,
  // hence one call in its case.
  auto empty_addr = P(2, 2, "");
  auto injected = P(2, 2, "10.7.0.2/32\nallowed_ip=0.0.0.0/0\nallowed_ip=10.7.0.2");
  // In the "33 bytes" case the final "=" is replaced by "A", so 44 characters without padding
  // decode to 33 bytes. Where a good record for key 1 comes first, it shows that one bad record
  // stops the whole update.
  const Case cases[] = {
      {"31 bytes",
       {P(1, 1, "10.7.0.1"), with_key(short_key, "nas")},
       false,
       "peer nas has a bad public key",
       0},
      {"33 bytes",
       {with_key(KeyB64(5).substr(0, 43) + "A", "tv")},
       false,
       "peer tv has a bad public key",
       0},
      {"garbage after padding",
       {with_key(long_key, "pi")},
       false,
       "peer pi has a bad public key",
       0},
      {"not base64", {with_key("not base64!", "box")}, false, "peer box has a bad public key", 0},
      {"bad id", {P(1, 1, "10.7.0.1"), bad_id}, false, "invalid node id", 0},
      {"line break in the address",
       {P(1, 1, "10.7.0.1"), injected},
       false,
       "invalid address \"10.7.0.2/32\\nallowed_ip=0.0.0.0/0\\nallowed_ip=10.7.0.2\"",
       0},
      {"engine refuses",
       {P(1, 1, "10.7.0.1"), empty_addr},
       true,
       "update peers: invalid allowed ip",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    if (c.refuse) engine.refuse_ipc = "invalid allowed ip";
    // A fresh copy for each case, so that a change made by one could not hide in the next.
    AppliedSet known = before;
    auto r = ApplyPeers(engine, known, c.peers);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(engine.calls.size(), static_cast<size_t>(c.calls));
    EXPECT_EQ(known, before);
  }
}

TEST(PeersTest, RefusedTextIsSentAgainNextTime) {
  FakeEngine engine;
  engine.refuse_ipc = "invalid allowed ip";
  AppliedSet known;
  std::vector<records::Peer> map = {P(2, 2, "")};
  ASSERT_FALSE(ApplyPeers(engine, known, map).has_value());
  ASSERT_FALSE(ApplyPeers(engine, known, map).has_value());
  ASSERT_EQ(engine.calls.size(), 2u);
  EXPECT_EQ(engine.calls[0], Block(2, Id(2), ""));
  // The refused peer was not entered in the set, so it still counts as new and the same text goes
  // out again.
  EXPECT_EQ(engine.calls[1], engine.calls[0]);
  EXPECT_THAT(engine.calls[0], ::testing::HasSubstr("\nallowed_ip=/32\n"));
  EXPECT_THAT(known, IsEmpty());
}

}  // namespace
}  // namespace qv::client
