// First contact between two engines, on a fake clock: what an engine does with a valid
// initiation from a key it does not know yet (it tells its owner, who may be behind on its
// peers), and how two engines that learn of each other at the same moment reach one session.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine_pair.h"
#include "wg/cookie.h"
#include "wg/device.h"
#include "wg/messages.h"

namespace qv::wg {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::EnginePair;
using testing::PairOptions;

constexpr int kInit = static_cast<int>(MessageType::kInitiation);

std::string PeerBlock(const testing::Node& peer) {
  return "public_key=" + peer.keys.pub_hex + "\nendpoint=" + peer.name +
         "\nallowed_ip=" + peer.ip4 + "/32\n";
}
std::string RemoveBlock(const testing::Node& peer) {
  return "public_key=" + peer.keys.pub_hex + "\nremove=true\n";
}

// Both sides hold a session they can send on.
bool BothConfirmed(EnginePair& pair) {
  const std::string never = "last_handshake_time_sec=0\n";
  const std::string a = pair.a.dev->IpcGet(), b = pair.b.dev->IpcGet();
  return a.find("public_key=") != std::string::npos && a.find(never) == std::string::npos &&
         b.find("public_key=") != std::string::npos && b.find(never) == std::string::npos;
}

TEST(FirstContactTest, EveryValidInitiationFromAnUnknownKeyIsReportedAndNoOther) {
  std::atomic<int> reports{0};
  PairOptions o;
  o.fake_clock = true;
  o.b_options.unknown_peer = [&reports] { ++reports; };
  EnginePair pair(o);
  // b does not know a yet; a's initiation is recorded to be replayed and altered.
  ASSERT_TRUE(pair.b.dev->IpcSet(RemoveBlock(pair.a)));
  pair.a.record = true;
  pair.Up();
  ASSERT_TRUE(pair.a.tun->Inject(testing::IpPacket(pair.a.ip4, pair.b.ip4)));
  ASSERT_TRUE(testutil::Eventually([&] { return pair.a.sent[kInit] == 1; }));
  pair.Settle();
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(pair.b.sent[static_cast<int>(MessageType::kResponse)], 0) << "never answered";
  const std::vector<uint8_t> init = pair.a.Recorded(MessageType::kInitiation).at(0);

  auto deliver = [&](std::span<const uint8_t> msg) {
    ASSERT_TRUE(pair.b.bind->Inject(msg, "a"));
    pair.Settle();
  };
  // Each valid one is reported, however close together: the owner coalesces them, and a second
  // newcomer right after the first must not go unreported.
  for (int i = 0; i < 5; ++i) deliver(init);
  EXPECT_EQ(reports, 6);
  // A bad MAC1 is never reported: the sender showed no knowledge of our public key.
  auto bad_mac = init;
  bad_mac[offsetof(MessageInitiation, mac1)] ^= 1;
  const uint64_t mac_drops = pair.b.dev->Stats().rx_dropped_mac;
  deliver(bad_mac);
  EXPECT_EQ(pair.b.dev->Stats().rx_dropped_mac, mac_drops + 1);
  EXPECT_EQ(reports, 6);
  // Nor is one with a good MAC1 whose static key does not decrypt: no key was learnt.
  MessageInitiation junk;
  std::memcpy(&junk, init.data(), sizeof junk);
  junk.encrypted_static[0] ^= 1;
  CookieGenerator macs(pair.clock);
  macs.Init(pair.b.keys.pub);
  macs.AddMacs(junk);
  const uint64_t handshake_drops = pair.b.dev->Stats().rx_dropped_handshake;
  deliver(AsBytes(junk));
  EXPECT_EQ(pair.b.dev->Stats().rx_dropped_handshake, handshake_drops + 1);
  EXPECT_EQ(reports, 6);
  deliver(init);
  EXPECT_EQ(reports, 7);

  // Once b knows a, the two make a session at once (a's first packet, which waited for it,
  // arrives first), and nothing more is reported.
  ASSERT_TRUE(pair.b.dev->IpcSet(PeerBlock(pair.a)));
  EXPECT_EQ(pair.b.tun->Take(seconds(5)), testing::IpPacket(pair.a.ip4, pair.b.ip4));
  EXPECT_TRUE(pair.Exchange("known now"));
  pair.Advance(seconds(2));
  EXPECT_EQ(reports, 7);
}

// Two engines that add each other at the same moment both initiate at once, without waiting
// for traffic or a timer. When their initiations cross, each answers the other's, and each
// response then finds its initiator answering instead of waiting: neither side may send on a
// session it only answered, and the protocol's retransmission (5 s plus jitter, which tells
// the two apart) settles them on one session, with no storm before or after.
TEST(FirstContactTest, PeersAddedAtOnceOnBothSidesSettleWithoutAStorm) {
  PairOptions o;
  o.fake_clock = true;
  EnginePair pair(o);
  ASSERT_TRUE(pair.a.dev->IpcSet(RemoveBlock(pair.b)));
  ASSERT_TRUE(pair.b.dev->IpcSet(RemoveBlock(pair.a)));
  pair.Up();
  // Hold each side's first initiation, so that both are made before either arrives, and then
  // the responses, so that both initiations are answered before either response arrives.
  std::atomic<int> hold{kInit};  // the type held back; 0: none
  for (testing::Node* n : {&pair.a, &pair.b}) {
    n->record = true;
    n->filter = [&hold](MessageType type, std::span<const uint8_t>) {
      return static_cast<int>(type) != hold;
    };
  }
  ASSERT_TRUE(pair.a.dev->IpcSet(PeerBlock(pair.b)));
  ASSERT_TRUE(pair.b.dev->IpcSet(PeerBlock(pair.a)));
  pair.Settle();
  // With the clock standing still: the new peer's handshake starts at once.
  ASSERT_EQ(pair.a.sent[kInit], 1);
  ASSERT_EQ(pair.b.sent[kInit], 1);
  hold = static_cast<int>(MessageType::kResponse);
  ASSERT_TRUE(pair.b.bind->Inject(pair.a.Recorded(MessageType::kInitiation).at(0), "a"));
  ASSERT_TRUE(pair.a.bind->Inject(pair.b.Recorded(MessageType::kInitiation).at(0), "b"));
  pair.Settle();
  const auto resp_a = pair.a.Recorded(MessageType::kResponse);
  const auto resp_b = pair.b.Recorded(MessageType::kResponse);
  ASSERT_EQ(resp_a.size(), 1u) << "a answers b's initiation though its own is out";
  ASSERT_EQ(resp_b.size(), 1u);
  hold = 0;
  ASSERT_TRUE(pair.b.bind->Inject(resp_a[0], "a"));
  ASSERT_TRUE(pair.a.bind->Inject(resp_b[0], "b"));
  pair.Settle();

  // The retransmissions' jitter tells the two sides apart; when two retries fall within one
  // step of this clock they cross again, and the next round (5 s on) settles it.
  auto waited = milliseconds(0);
  while (!BothConfirmed(pair) && waited < seconds(30)) {
    pair.Advance(milliseconds(50));
    waited += milliseconds(50);
  }
  ASSERT_TRUE(BothConfirmed(pair)) << "no session 30 s after the crossing";
  // No storm: neither side sent more than one initiation per retransmission time.
  const int rounds = static_cast<int>(waited / milliseconds(5000)) + 1;
  EXPECT_LE(pair.a.sent[kInit], 1 + rounds);
  EXPECT_LE(pair.b.sent[kInit], 1 + rounds);
  const int after_settling = pair.a.sent[kInit] + pair.b.sent[kInit];
  // Quiet afterwards: no more initiations for a minute, and the session carries data.
  pair.Advance(seconds(60));
  EXPECT_EQ(pair.a.sent[kInit] + pair.b.sent[kInit], after_settling);
  EXPECT_TRUE(pair.Exchange("one session"));
  RecordProperty("crossing_settled_ms", static_cast<int>(waited.count()));
  std::printf("crossing initiations settled after %lld ms, %d initiations\n",
              static_cast<long long>(waited.count()), after_settling);
}

}  // namespace
}  // namespace qv::wg
