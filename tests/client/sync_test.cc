#include "client/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "client/bind.h"
#include "client/testing/fake_coordinator.h"
#include "client/testing/fake_engine.h"
#include "client/testing/fake_path_bind.h"
#include "client/testing/trace.h"
#include "frame/frame.h"
#include "testutil/log_capture.h"

namespace qv::client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Key(uint8_t n) {
  std::array<uint8_t, 32> k{};
  k.fill(n);
  return Base64Encode(k);
}
std::string Id(char c) { return std::string(32, c); }

records::Peer P(char id, uint8_t key, std::string host, std::string addr, std::string pub = "",
                std::vector<std::string> local = {}) {
  records::Peer p;
  p.node_id = Id(id);
  p.hostname = std::move(host);
  p.public_key = Key(key);
  p.address = std::move(addr);
  p.public_endpoint = std::move(pub);
  p.local = std::move(local);
  return p;
}

struct Fixture {
  // Every call of the three seams in one list, so the order can be checked.
  Trace trace;
  FakeCoordinator api{&trace};
  FakePathBind bind{&trace};
  FakeEngine engine{&trace};
  FakeClock clock;
  std::chrono::system_clock::time_point wall{std::chrono::hours(500'000)};
  testutil::LogCapture log;
  std::unique_ptr<Syncer> syncer;

  Fixture() {
    SyncConfig cfg;
    cfg.node_id = Id('1');
    cfg.token = "tok";
    cfg.mesh = *Ipv4Prefix::Parse("10.7.0.0/24");
    cfg.timing.observed_wait = std::chrono::milliseconds(300);
    cfg.timing.observed_step = std::chrono::milliseconds(50);
    cfg.local_endpoints = [](int port, const Ipv4Prefix&) {
      return std::vector<std::string>{"198.18.0.1:" + std::to_string(port)};
    };
    cfg.clock = &clock;
    cfg.wall_now = [this] { return wall; };
    cfg.log = &log.Writer();
    syncer = std::make_unique<Syncer>(api, engine, bind, std::move(cfg));
    bind.observed = "203.0.113.9:41000";
  }
  Result<void> Sync(const Context& ctx = Context::Background()) { return syncer->Sync(ctx); }
  // Runs one synchronisation on a thread of its own, moving the clock on in the given steps
  // whenever it waits, until it returns.
  Result<void> SyncMovingTheClock(Clock::Duration step,
                                  const Context& ctx = Context::Background()) {
    auto done = std::async(std::launch::async, [&] { return syncer->Sync(ctx); });
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (clock.Sleepers() > 0) clock.Advance(step);
    }
    return done.get();
  }
  // The synchronised part of the status record, as the agent serves it.
  Status Latest() const {
    Status s;
    SyncStatus latest = syncer->Latest();
    s.public_endpoint = latest.public_endpoint;
    if (latest.peers) s.peers = *latest.peers;
    return s;
  }
  // The log lines without their time stamps.
  std::vector<std::string> Messages() const { return log.Messages(); }
};

TEST(SyncTest, StepsRunInOrderAndFillTheStatus) {
  Fixture f;
  f.api.map.peers = {P('a', 1, "laptop", "10.7.0.3", "192.0.2.10:1", {"198.18.0.9:2", "host:3"}),
                     P('b', 2, "nas", "10.7.0.4", "[::1]:4", {"bad", "198.18.0.8:5"})};
  f.bind.direct[Id('a')] = "192.0.2.10:1";
  ASSERT_TRUE(f.Sync().has_value());
  EXPECT_THAT(
      f.trace.Get(),
      ElementsAre("session", "stun",
                  "endpoints " + Id('1') + " tok [203.0.113.9:41000] 198.18.0.1:41000",
                  "netmap " + Id('1') + " tok", "ipc 10", "candidates a 192.0.2.10:1 198.18.0.9:2",
                  "path a", "candidates b 198.18.0.8:5", "path b", "probe"));
  Status s = f.Latest();
  EXPECT_EQ(s.public_endpoint, "203.0.113.9:41000");
  EXPECT_THAT(s.peers, ElementsAre(PeerStatus{"laptop", "10.7.0.3", "direct", "192.0.2.10:1"},
                                   PeerStatus{"nas", "10.7.0.4", "relay", ""}));
  EXPECT_THAT(f.Messages(), ElementsAre("laptop (10.7.0.3) path direct via 192.0.2.10:1"));

  // The same map again: no engine call, the status follows the bind.
  f.trace.Clear();
  f.bind.direct.clear();
  f.bind.observed = "203.0.113.9:42000";
  ASSERT_TRUE(f.Sync().has_value());
  auto events = f.trace.Get();
  EXPECT_EQ(std::count(events.begin(), events.end(), "ipc 10"), 0);
  s = f.Latest();
  EXPECT_EQ(s.public_endpoint, "203.0.113.9:42000");
  EXPECT_EQ(s.peers[0].path, "relay");
  EXPECT_THAT(f.Messages(), ElementsAre("laptop (10.7.0.3) path direct via 192.0.2.10:1",
                                        "laptop (10.7.0.3) path relay"));

  // A map with no peers empties the list and keeps the public endpoint.
  f.api.map.peers.clear();
  ASSERT_TRUE(f.Sync().has_value());
  s = f.Latest();
  EXPECT_THAT(s.peers, IsEmpty());
  EXPECT_EQ(s.public_endpoint, "203.0.113.9:42000");
}

TEST(SyncTest, WaitsForThePublicEndpointOnlyWhileNoneIsKnown) {
  Fixture f;
  f.bind.observed = "";
  auto start = f.clock.Now();
  ASSERT_TRUE(f.SyncMovingTheClock(std::chrono::milliseconds(50)).has_value());
  auto waited = f.clock.Now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_GE(f.bind.observed_calls, 6);  // one check per 50 ms step
  EXPECT_EQ(f.trace.Get()[2], "endpoints " + Id('1') + " tok [] 198.18.0.1:41000");
  EXPECT_EQ(f.Latest().public_endpoint, "");

  f.bind.observed = "203.0.113.9:41000";
  f.bind.observed_calls = 0;
  start = f.clock.Now();
  ASSERT_TRUE(f.Sync().has_value());
  EXPECT_LT(f.clock.Now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(f.bind.observed_calls, 3);  // the check, the reading, the status
}

// After a change of addresses, the next synchronisation alone reconnects to the coordinator and
// forgets the public address before it registers with the relay and asks for a fresh one; a
// burst of changes is one.
TEST(SyncTest, AfterANetworkChangeTheNextSyncStartsFresh) {
  Fixture f;
  f.syncer->NetworkChanged();
  f.syncer->NetworkChanged();
  ASSERT_TRUE(f.Sync().has_value());
  ASSERT_TRUE(f.Sync().has_value());
  auto events = f.trace.Get();
  ASSERT_GE(events.size(), 4u);
  EXPECT_THAT(std::vector(events.begin(), events.begin() + 4),
              ElementsAre("close idle", "forget observed", "session", "stun"));
  EXPECT_EQ(std::count(events.begin(), events.end(), "close idle"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "forget observed"), 1);

  // A change while a synchronisation waits (here for the relay's reply) ends it at once.
  f.bind.observed = "";
  auto waiting = std::async(std::launch::async, [&f] { return f.Sync(); });
  ASSERT_TRUE(f.clock.AwaitSleepers(1, std::chrono::seconds(10)));
  f.syncer->NetworkChanged();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "ended by a change of addresses");
}

TEST(SyncTest, CancelledDuringTheWaitReturnsTheCancellation) {
  Fixture f;
  f.bind.observed = "";
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&f, c = cancel] {
    // Cancelled in the middle of the wait: the clock has not reached the second step.
    ASSERT_TRUE(f.clock.AwaitSleepers(1, std::chrono::seconds(10)));
    f.clock.Advance(std::chrono::milliseconds(50));
    ASSERT_TRUE(f.clock.AwaitSleepers(1, std::chrono::seconds(10)));
    c();
  });
  auto r = f.Sync(ctx);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "context canceled");
  EXPECT_THAT(f.trace.Get(), ElementsAre("session", "stun"));
}

TEST(SyncTest, FailuresLeaveStatusPathsAndEngineAsTheyWere) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string error;
    std::string last_event;  // nothing after it ran but the probes
  };
  const Case cases[] = {
      {"endpoints", [](Fixture& f) { f.api.endpoints_error = "server: down"; }, "server: down",
       "endpoints"},
      {"netmap", [](Fixture& f) { f.api.netmap_error = "decode response: x"; },
       "decode response: x", "netmap"},
      {"bad key",
       [](Fixture& f) {
         f.api.map.peers.push_back(P('c', 3, "tv", "10.7.0.5"));
         f.api.map.peers.back().public_key = "short";
       },
       "peer tv has a bad public key", "netmap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.api.map.peers = {P('a', 1, "laptop", "10.7.0.3", "192.0.2.10:1")};
    f.bind.direct[Id('a')] = "192.0.2.10:1";
    ASSERT_TRUE(f.Sync().has_value());
    const Status before = f.Latest();
    const AppliedSet known_before = f.syncer->Applied();
    const size_t log_before = f.log.Size();

    // Everything that would show up changes, but the synchronisation fails.
    f.bind.direct.clear();
    f.bind.observed = "203.0.113.9:49999";
    f.api.map.peers[0].address = "10.7.0.30";
    c.arrange(f);
    f.trace.Clear();
    auto r = f.Sync();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
    // The probes still go out, to the candidates of the last map: they keep the direct paths
    // alive while the coordinator cannot be reached (the relay may be down with it).
    auto events = f.trace.Get();
    ASSERT_GE(events.size(), 2u);
    EXPECT_TRUE(events.end()[-2].starts_with(c.last_event)) << events.end()[-2];
    EXPECT_EQ(events.back(), "probe");
    EXPECT_EQ(f.Latest(), before);
    EXPECT_EQ(f.syncer->Applied(), known_before);
    EXPECT_EQ(f.log.Size(), log_before);
    // The path log too: the next success compares with "direct" and logs the fall-back.
    f.api.endpoints_error.reset();
    f.api.netmap_error.reset();
    f.api.map.peers.resize(1);
    ASSERT_TRUE(f.Sync().has_value());
    EXPECT_EQ(f.Messages().back(), "laptop (10.7.0.30) path relay");
  }
}

TEST(SyncTest, LatestKeepsTheLastSuccessAndTheLastError) {
  Fixture f;
  f.api.map.peers = {P('a', 1, "laptop", "10.7.0.3"), P('b', 2, "nas", "10.7.0.4")};
  SyncStatus s = f.syncer->Latest();
  EXPECT_FALSE(s.last_success.has_value());
  EXPECT_EQ(s.error, "");

  const auto t1 = f.wall;
  ASSERT_TRUE(f.Sync().has_value());
  s = f.syncer->Latest();
  EXPECT_EQ(s.last_success, t1);
  EXPECT_EQ(s.error, "");
  // Each entry of the peer list names its peer, for the figures read when the record is asked.
  ASSERT_NE(s.links, nullptr);
  ASSERT_EQ(s.links->size(), 2u);
  EXPECT_EQ((*s.links)[1].node_id, frame::ParseId(Id('b')).value());
  wg::PublicKey two{};
  two.fill(2);
  EXPECT_EQ((*s.links)[1].public_key, two);

  // Failing since t1: the error is the coordinator's text made printable, the time stays.
  f.wall += std::chrono::seconds(3);
  f.api.endpoints_error = "server: 502 \x1b[2J";
  ASSERT_FALSE(f.Sync().has_value());
  f.wall += std::chrono::seconds(3);
  ASSERT_FALSE(f.Sync().has_value());
  s = f.syncer->Latest();
  EXPECT_EQ(s.last_success, t1);
  EXPECT_EQ(s.error, "server: 502 \\x1b[2J");
  ASSERT_NE(s.links, nullptr);
  EXPECT_EQ(s.links->size(), 2u);

  // Healthy again.
  f.wall += std::chrono::seconds(3);
  f.api.endpoints_error.reset();
  ASSERT_TRUE(f.Sync().has_value());
  s = f.syncer->Latest();
  EXPECT_EQ(s.last_success, f.wall);
  EXPECT_EQ(s.error, "");
}

TEST(SyncTest, PeerHealthComesFromTheEngineAndTheBind) {
  using std::chrono::seconds;
  const auto now = std::chrono::system_clock::time_point{std::chrono::hours(500'000)};
  auto key = [](uint8_t n) {
    wg::PublicKey k{};
    k.fill(n);
    return k;
  };
  auto id = [](char c) { return frame::ParseId(Id(c)).value(); };
  FakePathBind bind;
  bind.direct_age[Id('a')] = std::chrono::milliseconds(3900);
  bind.direct_age[Id('c')] = seconds(40);  // stale, and still shown
  const std::vector<wg::PeerTraffic> traffic = {
      {key(1), now - std::chrono::milliseconds(12'700), 1000, 2000},
      {key(2), {}, 0, 148},                 // no handshake yet
      {key(5), now + seconds(30), 10, 20},  // the wall clock was set back since
      {key(9), now, 1, 1},                  // a peer the record does not show
  };
  struct Case {
    PeerLink link;
    PeerStatus want;
  };
  const Case cases[] = {
      {{id('a'), key(1)}, {"a", "", "", "", 12, 1000, 2000, 3}},
      {{id('b'), key(2)}, {"b", "", "", "", std::nullopt, 0, 148, std::nullopt}},
      {{id('c'), key(3)}, {"c", "", "", "", std::nullopt, std::nullopt, std::nullopt, 40}},
      {{std::nullopt, std::nullopt}, {"d", "", "", "", {}, {}, {}, {}}},
      {{id('e'), key(5)}, {"e", "", "", "", 0, 10, 20, std::nullopt}},
  };
  std::vector<PeerStatus> peers;
  std::vector<PeerLink> links;
  for (const auto& c : cases) {
    peers.push_back(PeerStatus{c.want.hostname, "", "", ""});
    links.push_back(c.link);
  }
  AddPeerHealth(peers, links, traffic, bind, now);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].want.hostname);
    EXPECT_EQ(peers[i], cases[i].want);
  }
}

TEST(SyncTest, PathChangesAreLoggedOnlyWhenThePathNameChanges) {
  Fixture f;
  f.api.map.peers = {P('a', 1, "laptop", "10.7.0.3")};
  struct Step {
    std::string path, endpoint, logged;
  };
  const Step steps[] = {
      {"relay", "", ""},  // first seen on the relay: nothing
      {"relay", "", ""},
      {"direct", "192.0.2.10:1", "laptop (10.7.0.3) path direct via 192.0.2.10:1"},
      {"direct", "192.0.2.11:1", ""},  // another endpoint, same path name
      {"relay", "", "laptop (10.7.0.3) path relay"},
      {"relay", "", ""},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    f.bind.direct.clear();
    if (steps[i].path == "direct") f.bind.direct[Id('a')] = steps[i].endpoint;
    size_t before = f.log.Size();
    ASSERT_TRUE(f.Sync().has_value());
    if (steps[i].logged.empty()) {
      EXPECT_EQ(f.log.Size(), before);
    } else {
      ASSERT_EQ(f.log.Size(), before + 1);
      EXPECT_EQ(f.Messages().back(), steps[i].logged);
    }
  }
  // A peer first seen on a direct path logs it.
  f.api.map.peers.push_back(P('b', 2, "nas", "10.7.0.4"));
  f.bind.direct.clear();
  f.bind.direct[Id('b')] = "192.0.2.12:1";
  ASSERT_TRUE(f.Sync().has_value());
  EXPECT_EQ(f.Messages().back(), "nas (10.7.0.4) path direct via 192.0.2.12:1");

  // The coordinator's names reach the log escaped.
  f.api.map.peers.push_back(P('c', 3, "x\x1b[1A\nquorvane: forged line\xe2\x80\xae", "10.7.0.5"));
  f.bind.direct[Id('c')] = "192.0.2.13:1";
  ASSERT_TRUE(f.Sync().has_value());
  EXPECT_EQ(f.Messages().back(),
            "x\\x1b[1A\\nquorvane: forged line\\u202e (10.7.0.5) path direct via 192.0.2.13:1");
}

TEST(SyncTest, PeersThatLeaveTheMapAreProbedNoMore) {
  Fixture f;
  f.api.map.peers = {P('a', 1, "laptop", "10.7.0.3"), P('b', 2, "nas", "10.7.0.4")};
  ASSERT_TRUE(f.Sync().has_value());
  f.api.map.peers.erase(f.api.map.peers.begin());
  f.trace.Clear();
  ASSERT_TRUE(f.Sync().has_value());
  // a is forgotten, its candidates going back to the bind's budget, before b's are set; a is
  // not named again.
  std::vector<std::string> candidates;
  for (const auto& e : f.trace.Get()) {
    if (e.starts_with("candidates") || e.starts_with("forget")) candidates.push_back(e);
  }
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], "forget a");
  EXPECT_EQ(candidates[1], "candidates b");
  f.trace.Clear();
  ASSERT_TRUE(f.Sync().has_value());
  auto events = f.trace.Get();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.starts_with("candidates"); }),
            1);

  // A map that only spells an id in the other case still names that peer: nothing is forgotten.
  f.api.map.peers[0].node_id = std::string(32, 'B');
  f.trace.Clear();
  ASSERT_TRUE(f.Sync().has_value());
  events = f.trace.Get();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.starts_with("forget"); }),
            0);
}

// A coordinator that sends fresh peers in every map: what the bind and the syncer keep follows
// the map, never the sum of all maps.
TEST(SyncTest, StateFollowsTheMapWhenEveryMapBringsFreshPeers) {
  Trace trace;
  FakeCoordinator api{&trace};
  FakeEngine engine{&trace};
  FakeClock clock;
  Logger logger{[](std::string_view) {}};
  Bind bind(frame::NodeId{0x11}, "tok", *Ipv4AddrPort::Parse("127.0.0.1:7000"), clock);
  SyncConfig cfg;
  cfg.node_id = Id('1');
  cfg.token = "tok";
  cfg.mesh = *Ipv4Prefix::Parse("10.7.0.0/16");
  cfg.timing.observed_wait = std::chrono::milliseconds(0);
  cfg.local_endpoints = [](int, const Ipv4Prefix&) { return std::vector<std::string>{}; };
  cfg.clock = &clock;
  cfg.log = &logger;
  Syncer syncer(api, engine, bind, std::move(cfg));

  constexpr int kPerMap = 200;
  for (int map = 0; map < 30; ++map) {
    SCOPED_TRACE(map);
    api.map.peers.clear();
    for (int i = 0; i < kPerMap; ++i) {
      const int n = map * kPerMap + i;
      std::array<uint8_t, 32> key{};
      key[0] = static_cast<uint8_t>(n);
      key[1] = static_cast<uint8_t>(n >> 8);
      char id[33];
      std::snprintf(id, sizeof id, "%032x", n + 1);
      records::Peer p;
      p.node_id = id;
      p.public_key = Base64Encode(key);
      p.address = "10.7." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
      p.public_endpoint =
          "198.18." + std::to_string(n / 250) + "." + std::to_string(n % 250) + ":41000";
      api.map.peers.push_back(std::move(p));
    }
    ASSERT_TRUE(syncer.Sync(Context::Background()).has_value());
    EXPECT_EQ(bind.PeerCount(), static_cast<size_t>(kPerMap));
    EXPECT_EQ(syncer.PathNotes(), static_cast<size_t>(kPerMap));
    EXPECT_EQ(syncer.Applied().size(), static_cast<size_t>(kPerMap));
  }
}

// The map's node ids reach the bind as bytes: either case names the one peer, and an id that
// does not parse ends the synchronisation before the bind hears of it.
TEST(SyncTest, NodeIdsOfTheMapReachTheBindAsBytes) {
  Fixture f;
  f.api.map.peers = {P('A', 1, "laptop", "10.7.0.3", "192.0.2.10:1")};
  f.bind.direct[Id('a')] = "192.0.2.10:1";
  ASSERT_TRUE(f.Sync().has_value());
  EXPECT_THAT(f.trace.Get(), ::testing::Contains("candidates a 192.0.2.10:1"));
  EXPECT_THAT(f.Latest().peers,
              ElementsAre(PeerStatus{"laptop", "10.7.0.3", "direct", "192.0.2.10:1"}));

  f.api.map.peers.push_back(P('x', 2, "nas", "10.7.0.4", "192.0.2.11:1"));
  f.trace.Clear();
  auto r = f.Sync();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid node id");
  for (const auto& e : f.trace.Get()) EXPECT_FALSE(e.starts_with("candidates")) << e;
}

TEST(SyncTest, CandidatesArePublicThenLocalIpv4EndpointsOnly) {
  struct Case {
    std::string pub;
    std::vector<std::string> local;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"203.0.113.9:41000",
       {"198.18.0.2:1", "198.18.0.2:1"},
       {"203.0.113.9:41000", "198.18.0.2:1", "198.18.0.2:1"}},
      {"relay.example:7000",
       {"[::1]:5", "[::ffff:1.2.3.4]:5", "1.2.3.4", "1.2.3.4:99999", "01.2.3.4:5", "1.2.3.4:5"},
       {"1.2.3.4:5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pub);
    std::vector<std::string> got;
    for (const auto& a : CandidateAddrs(P('a', 1, "h", "10.7.0.3", c.pub, c.local))) {
      got.push_back(a.ToString());
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(SyncTest, LocalEndpointsKeepOnlyUsableIpv4Addresses) {
  using A = InterfaceAddr;
  auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool mask = true) {
    A addr{false, {a, b, c, d}, std::nullopt};
    if (mask) addr.prefix_len = 24;
    return addr;
  };
  auto mapped = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return A{true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}, 96};
  };
  A v6{true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 64};
  const std::vector<NetInterface> ifaces = {
      {"lo", true, {v4(127, 0, 0, 1)}},
      {"eth0",
       true,
       {v4(198, 18, 0, 2), v6, v4(169, 254, 3, 4), v4(10, 7, 0, 9), v4(198, 18, 9, 9, false),
        mapped(198, 18, 1, 2), v4(198, 18, 0, 2)}},
      {"eth1", false, {v4(198, 18, 5, 5)}},  // down
      {"QuorVane", true, {v4(198, 18, 6, 6)}},
      {"quorvane", true, {v4(198, 18, 6, 7)}},
      {"wlan0", true, {}},  // no addresses
      {"eth2", true, {v4(203, 0, 113, 7)}},
  };
  const Ipv4Prefix mesh = *Ipv4Prefix::Parse("10.7.0.0/24");
  EXPECT_THAT(
      LocalEndpointsOf(ifaces, 41000, mesh),
      ElementsAre("198.18.0.2:41000", "198.18.1.2:41000", "198.18.0.2:41000", "203.0.113.7:41000"));
  EXPECT_THAT(LocalEndpointsOf(ifaces, 0, mesh), IsEmpty());
  EXPECT_THAT(LocalEndpointsOf(ifaces, -1, mesh), IsEmpty());
  // Only loopback, link-local, the adapter and interfaces that are down:
  // nothing.
  std::vector<NetInterface> none = {
      ifaces[0], ifaces[2], ifaces[3], {"eth3", true, {v4(169, 254, 1, 1)}}};
  EXPECT_THAT(LocalEndpointsOf(none, 41000, mesh), IsEmpty());
}

}  // namespace
}  // namespace qv::client
