// Two engines in one process over in-memory binds and tunnel devices, on the real clock.
#include <gtest/gtest.h>

#include <string>

#include "engine_pair.h"
#include "wg/device.h"

namespace qv::wg {
namespace {

using std::chrono::milliseconds;
using testing::EnginePair;
using testing::IpPacket;
using testing::PairOptions;
using testutil::Eventually;

std::string Get(Device& dev) { return dev.IpcGet(); }

TEST(DeviceIntegrationTest, HandshakeThenDataBothWays) {
  EnginePair pair;
  pair.Up();
  ASSERT_TRUE(pair.Exchange("first"));
  EXPECT_EQ(pair.a.sent[1] + pair.b.sent[1], 1) << "one initiation";
  EXPECT_EQ(pair.a.sent[2] + pair.b.sent[2], 1) << "one response";

  // Many packets keep their order and content, in both directions at once, IPv6 too.
  std::vector<std::vector<uint8_t>> to_b, to_a;
  for (int i = 0; i < 200; ++i) {
    std::string payload = "packet " + std::to_string(i) + std::string(i * 7 % 1300, 'x');
    to_b.push_back(
        IpPacket(i % 2 ? pair.a.ip6 : pair.a.ip4, i % 2 ? pair.b.ip6 : pair.b.ip4, payload));
    to_a.push_back(IpPacket(pair.b.ip4, pair.a.ip4, payload));
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(pair.a.tun->Inject(to_b[i]));
    ASSERT_TRUE(pair.b.tun->Inject(to_a[i]));
  }
  for (int i = 0; i < 200; ++i) {
    auto got = pair.b.tun->Take(milliseconds(5000));
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, to_b[i]) << i;
    got = pair.a.tun->Take(milliseconds(5000));
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, to_a[i]) << i;
  }

  std::string get = Get(*pair.a.dev);
  EXPECT_NE(get.find("endpoint=b\n"), std::string::npos) << get;
  EXPECT_EQ(get.find("last_handshake_time_sec=0\n"), std::string::npos) << get;
  EXPECT_EQ(get.find("tx_bytes=0\n"), std::string::npos) << get;
  EXPECT_EQ(get.find("rx_bytes=0\n"), std::string::npos) << get;
  DeviceStats s = pair.b.dev->Stats();
  EXPECT_EQ(s.rx_dropped_auth + s.rx_dropped_replay + s.rx_dropped_source, 0u);
}

TEST(DeviceIntegrationTest, TrafficGivesEachPeersHandshakeAndBytes) {
  const auto wall = std::chrono::system_clock::time_point{std::chrono::hours(500'000)};
  PairOptions o;
  o.a_options.wall_now = [wall] { return wall; };
  EnginePair pair(std::move(o));
  auto before = pair.a.dev->Traffic();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].public_key, pair.b.keys.pub);
  EXPECT_EQ(before[0].last_handshake, std::chrono::system_clock::time_point{});
  EXPECT_EQ(before[0].rx_bytes + before[0].tx_bytes, 0u);

  pair.Up();
  ASSERT_TRUE(pair.Exchange("counted"));
  auto after = pair.a.dev->Traffic();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].last_handshake, wall);
  EXPECT_GT(after[0].rx_bytes, 0u);
  EXPECT_GT(after[0].tx_bytes, 0u);

  // Closing removes every peer, and with them their figures.
  pair.a.dev->Close();
  EXPECT_TRUE(pair.a.dev->Traffic().empty());
}

TEST(DeviceIntegrationTest, RoamsToTheLatestAuthenticatedEndpoint) {
  EnginePair pair;
  pair.Up();
  ASSERT_TRUE(pair.Exchange("before"));
  // b's address changes; its next packet tells a where it is now, and a's replies follow.
  pair.b.bind->SetAddress("b-moved");
  auto got = pair.Ping(pair.b, pair.a, "from the new place");
  ASSERT_TRUE(got);
  EXPECT_NE(Get(*pair.a.dev).find("endpoint=b-moved\n"), std::string::npos);
  got = pair.Ping(pair.a, pair.b, "reply");
  ASSERT_TRUE(got);

  // An unauthenticated message from elsewhere moves nothing.
  std::vector<uint8_t> junk(100, 0);
  junk[0] = 4;
  ASSERT_TRUE(pair.a.bind->Inject(junk, "attacker"));
  ASSERT_TRUE(Eventually([&] { return pair.a.dev->Stats().rx_dropped_no_keypair == 1; }));
  EXPECT_NE(Get(*pair.a.dev).find("endpoint=b-moved\n"), std::string::npos);
}

TEST(DeviceIntegrationTest, DropsDecryptedPacketsFromAddressesThePeerDoesNotOwn) {
  EnginePair pair;
  pair.Up();
  ASSERT_TRUE(pair.Exchange("setup"));
  // b claims a source address outside its allowed IPs on a; b routes it to a (the destination is
  // a's), a decrypts it and must not deliver it.
  ASSERT_TRUE(pair.b.tun->Inject(IpPacket("10.0.0.99", pair.a.ip4, "spoofed")));
  ASSERT_TRUE(Eventually([&] { return pair.a.dev->Stats().rx_dropped_source == 1; }));
  EXPECT_FALSE(pair.a.tun->Take(milliseconds(50)));
  ASSERT_TRUE(pair.Exchange("still fine"));
}

TEST(DeviceIntegrationTest, PeerAddedWhileUpStartsAtOnce) {
  EnginePair pair;
  // a forgets b before coming up, then learns it again while up: the new peer starts and its
  // keepalive brings the handshake without any traffic.
  ASSERT_TRUE(pair.a.dev->IpcSet("public_key=" + pair.b.keys.pub_hex + "\nremove=true\n"));
  pair.Up();
  ASSERT_TRUE(pair.a.dev->IpcSet("public_key=" + pair.b.keys.pub_hex +
                                 "\nendpoint=b\nallowed_ip=10.0.0.2/32\n"));
  ASSERT_TRUE(Eventually([&] { return pair.a.sent[1] >= 1 && pair.b.sent[2] >= 1; }));
  ASSERT_TRUE(Eventually([&] { return pair.a.keepalives >= 1; }));
  ASSERT_TRUE(pair.Exchange("hello"));
}

TEST(DeviceIntegrationTest, RemovingAndReaddingAPeer) {
  EnginePair pair;
  pair.Up();
  ASSERT_TRUE(pair.Exchange("one"));
  ASSERT_TRUE(pair.a.dev->IpcSet("public_key=" + pair.b.keys.pub_hex + "\nremove=true\n"));
  EXPECT_EQ(Get(*pair.a.dev).find("public_key="), std::string::npos);
  // Without the peer there is no route.
  ASSERT_TRUE(pair.a.tun->Inject(IpPacket(pair.a.ip4, pair.b.ip4, "nowhere")));
  ASSERT_TRUE(Eventually([&] { return pair.a.dev->Stats().tx_dropped_no_route == 1; }));
  // b still holds the old session; a has forgotten it, so b's packets are dropped.
  ASSERT_TRUE(pair.b.tun->Inject(IpPacket(pair.b.ip4, pair.a.ip4, "stale")));
  ASSERT_TRUE(Eventually([&] { return pair.a.dev->Stats().rx_dropped_no_keypair >= 1; }));
  std::this_thread::sleep_for(milliseconds(30));  // past b's initiation flood limit

  ASSERT_TRUE(pair.a.dev->IpcSet("public_key=" + pair.b.keys.pub_hex +
                                 "\nendpoint=b\nallowed_ip=10.0.0.2/32\n"));
  ASSERT_TRUE(pair.Exchange("two"));

  // replace_peers empties the device the same way.
  ASSERT_TRUE(pair.a.dev->IpcSet("replace_peers=true\n"));
  EXPECT_EQ(Get(*pair.a.dev).find("public_key="), std::string::npos);
}

TEST(DeviceIntegrationTest, DownDropsSessionsAndUpRestoresTraffic) {
  EnginePair pair;
  pair.Up();
  ASSERT_TRUE(pair.Exchange("one"));
  ASSERT_TRUE(pair.a.dev->Down());
  EXPECT_FALSE(pair.a.bind->IsOpen());
  // b refuses a second initiation from the same peer within 20 ms (a replay flood).
  std::this_thread::sleep_for(milliseconds(30));
  ASSERT_TRUE(pair.a.dev->Up());
  EXPECT_TRUE(pair.a.bind->IsOpen());
  ASSERT_TRUE(pair.Exchange("two"));
  EXPECT_GE(pair.a.sent[1] + pair.b.sent[1], 2);
}

TEST(DeviceIntegrationTest, CloseEndsEverything) {
  EnginePair pair;
  pair.Up();
  ASSERT_TRUE(pair.Exchange("one"));
  pair.a.dev->Close();
  EXPECT_TRUE(pair.a.tun->Closed());
  EXPECT_FALSE(pair.a.bind->IsOpen());
  EXPECT_FALSE(pair.a.dev->IpcSet("listen_port=1\n"));
  EXPECT_FALSE(pair.a.dev->Up());
  EXPECT_EQ(Get(*pair.a.dev).find("public_key="), std::string::npos);
  pair.a.dev->Close();  // twice is fine
}

}  // namespace
}  // namespace qv::wg
