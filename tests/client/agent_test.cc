#include "client/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/files.h"
#include "client/state_file.h"
#include "client/testing/fake_coordinator.h"
#include "client/testing/fake_engine.h"
#include "client/testing/fake_path_bind.h"
#include "client/testing/trace.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"
#include "wg/testing/memory_tun.h"

namespace qv::client {
namespace {

using ::testing::IsEmpty;

const std::string kNodeId = "0123456789abcdef0123456789abcdef";
// One synchronisation's requests, as the coordinator fake records them.
const std::string kNetmap = "netmap " + kNodeId + " tok";
const std::string kEndpoints = "endpoints " + kNodeId + " tok [127.0.0.1:40000]";

records::RegisterResponse Registration() {
  return records::RegisterResponse{kNodeId, "tok", "10.7.0.2", "10.7.0.0/24", "relay.test:7000"};
}

// One agent over fakes, with a state folder of its own.
struct Fixture;
struct FakeWatch final : Watch {
  explicit FakeWatch(Fixture& f);
  ~FakeWatch() override;
  Fixture& f;
};

struct Fixture {
  testutil::TempDir tmp;
  std::filesystem::path dir{tmp.Path()};
  Trace trace;
  std::deque<Result<records::RegisterResponse>> script{Registration()};
  std::optional<std::string> refuse_ipc, fail_up, tun_error, relay_error;
  int endpoint_failures = 0;
  records::NetmapResponse map;
  // What the engine and the bind report for the status's figures, and the time it is read at.
  std::vector<wg::PeerTraffic> traffic;
  std::map<std::string, Clock::Duration> direct_age;
  std::chrono::system_clock::time_point wall{std::chrono::hours(500'000)};
  FakeEngine* engine = nullptr;  // the run's, once it has made one
  std::optional<std::string> refused_token;
  std::string system_hostname = "sys";
  testutil::LogCapture log;
  Options opt;
  // The run's retries and ticks wait on this clock; Tick lets the next of them fall due.
  FakeClock clock;
  // The watches' callbacks while the main loop runs; live counts the watches not yet stopped,
  // and stopped_late those that stopped after the engine had closed.
  std::optional<std::string> watch_error;  // the network watch fails with this text
  NetChanged net_changed;
  std::function<void(const Pause&)> paused;
  std::atomic<int> live{0}, stopped_late{0};
  std::shared_ptr<FakePathBind> paths;

  Fixture() {
    opt.config_path = (dir / "client.json").string();
    opt.server_url = "http://coordinator.test//";
    opt.auth_key = "key";
  }

  std::unique_ptr<Agent> Make() {
    Environment env;
    env.log = &log.Writer();
    env.clock = &clock;
    env.new_api = [this](const std::string& url) {
      trace.Add("api " + url);
      auto api = std::make_unique<FakeCoordinator>(&trace);
      api->registrations = script;
      api->endpoint_failures = endpoint_failures;
      api->map = map;
      api->refused_token = refused_token;
      return api;
    };
    env.hostname = [this] { return system_hostname; };
    env.resolve_relay = [this](const std::string& relay) -> Result<Ipv4AddrPort> {
      trace.Add("resolve " + relay);
      if (relay_error) return Fail(*relay_error);
      return *Ipv4AddrPort::Parse("127.0.0.1:7000");
    };
    env.new_bind = [this](const frame::NodeId& id, const std::string& token,
                          const Ipv4AddrPort& relay) {
      trace.Add("bind " + frame::FormatId(id) + " " + token + " " + relay.ToString());
      paths = std::make_shared<FakePathBind>();
      paths->observed = "127.0.0.1:40000";
      paths->local_port = 40000;
      paths->direct_age = direct_age;
      return AgentBind{nullptr, paths};
    };
    env.open_tun = [this](const TunnelAddress& addr) -> Result<std::unique_ptr<wg::TunDevice>> {
      trace.Add("tun " + addr.address.ToString() + " " + addr.range.ToString());
      if (tun_error) return Fail(*tun_error);
      return std::unique_ptr<wg::TunDevice>(std::make_unique<wg::MemoryTun>());
    };
    env.new_engine = [this](std::unique_ptr<wg::TunDevice> tun, const std::shared_ptr<wg::Bind>&,
                            bool verbose,
                            std::function<void()> unknown_peer) -> std::unique_ptr<Engine> {
      trace.Add(std::string("engine ") + (tun ? "tun" : "no tun") + (verbose ? " verbose" : ""));
      auto engine = std::make_unique<FakeEngine>(&trace);
      engine->unknown_peer = std::move(unknown_peer);
      engine->refuse_ipc = refuse_ipc;
      engine->fail_up = fail_up;
      engine->control_file = dir / "control.json";
      engine->traffic = traffic;
      this->engine = engine.get();
      return engine;
    };
    env.wall_now = [this] { return wall; };
    env.local_endpoints = [](int, const Ipv4Prefix&) { return std::vector<std::string>{}; };
    env.watch_network = [this](NetChanged changed) -> Result<std::unique_ptr<Watch>> {
      if (watch_error) return Fail(*watch_error);
      net_changed = std::move(changed);
      return std::unique_ptr<Watch>(std::make_unique<FakeWatch>(*this));
    };
    env.watch_pauses = [this](std::function<void(const Pause&)> p) -> std::unique_ptr<Watch> {
      paused = std::move(p);
      return std::make_unique<FakeWatch>(*this);
    };
    return std::make_unique<Agent>(opt, std::move(env));
  }

  // The log's messages, without their time stamps.
  std::vector<std::string> Log() const { return log.Messages(); }

  // Waits for the run to sleep (a registration retry or the main loop's next tick) and moves
  // the clock to the moment it wakes.
  // The synchronisations so far that got as far as the map.
  long Syncs() const {
    auto events = trace.Get();
    return std::count(events.begin(), events.end(), kNetmap);
  }
  // Waits (in real time, up to 10 s) for at least n of them, for one that needs no clock; gives
  // the count then.
  long AwaitSyncs(long n) const {
    for (int i = 0; i < 2000 && Syncs() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Syncs();
  }

  void Tick() {
    ASSERT_TRUE(clock.AwaitSleepers(1, std::chrono::seconds(10)));
    clock.AdvanceToFirstSleeper();
  }
  // Ticks until the agent is ready.
  void TickUntilReady(const Agent& agent) {
    while (agent.Ready().wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (clock.Sleepers() > 0) clock.AdvanceToFirstSleeper();
    }
  }
};

FakeWatch::FakeWatch(Fixture& fx) : f(fx) { ++f.live; }
FakeWatch::~FakeWatch() {
  auto events = f.trace.Get();
  if (std::find(events.begin(), events.end(), "close") != events.end()) ++f.stopped_late;
  --f.live;
}

// The start-up steps up to the engine, in order, as every failure case after them sees them.
const std::vector<std::string> kStart = {
    "api http://coordinator.test//",  // the stored URL keeps its slashes; the
                                      // client trims
    "register key 44 sys",
    "resolve relay.test:7000",
    "bind " + kNodeId + " tok 127.0.0.1:7000",
    "tun 10.7.0.2 10.7.0.0/24",
    "engine tun",
    "ipc private_key=<64 hex>",
};

std::vector<std::string> Plus(std::vector<std::string> a, std::initializer_list<std::string> b) {
  a.insert(a.end(), b);
  return a;
}
std::vector<std::string> Prefix(const std::vector<std::string>& a, size_t n) {
  return std::vector<std::string>(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(AgentTest, StartUpFailuresCleanUpWhatWasStarted) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string error;
    std::vector<std::string> events;
    bool state_written;
  };
  const Case cases[] = {
      {"no server URL",
       [](Fixture& f) { f.opt.server_url.clear(); },
       "server URL and auth key are required the first time (--server and "
       "--auth-key)",
       {},
       false},
      {"permanent refusal",
       [](Fixture& f) { f.script = {std::unexpected(Error("server: invalid auth key"))}; },
       "server: invalid auth key", Prefix(kStart, 2),
       true},  // the key pair was stored before registering
      {"relay does not resolve",
       [](Fixture& f) { f.relay_error = "lookup relay.test: no such host"; },
       "relay address relay.test:7000: lookup relay.test: no such host", Prefix(kStart, 3), true},
      {"bad node id",
       [](Fixture& f) {
         auto r = Registration();
         r.node_id = "xyz";
         f.script = {r};
       },
       "invalid node id", Prefix(kStart, 3), true},
      {"tunnel", [](Fixture& f) { f.tun_error = "create QuorVane adapter: no"; },
       "create QuorVane adapter: no", Prefix(kStart, 5), true},
      {"private key refused", [](Fixture& f) { f.refuse_ipc = "bad key"; },
       "set private key: bad key", Plus(kStart, {"close"}), true},
      {"engine does not come up", [](Fixture& f) { f.fail_up = "bind: in use"; },
       "bring tunnel up: bind: in use", Plus(kStart, {"up", "close"}), true},
      // The address and the range are read before anything is made, and their errors are worded
      // as the tunnel device of the mode would word them.
      {"bad range",
       [](Fixture& f) {
         auto r = Registration();
         r.cidr = "10.7.0.0/33";
         f.script = {r};
         f.opt.netstack = true;
       },
       "invalid CIDR \"10.7.0.0/33\"", Prefix(kStart, 3), true},
      {"bad range, adapter",
       [](Fixture& f) {
         auto r = Registration();
         r.cidr = "10.7.0.0/24 dev lo";
         f.script = {r};
       },
       "add route 10.7.0.0/24 dev lo: invalid range \"10.7.0.0/24 dev lo\"", Prefix(kStart, 3),
       true},
      {"bad address",
       [](Fixture& f) {
         auto r = Registration();
         r.address = "10.7.0.02";
         r.cidr = "10.7.0.0/33";
         f.script = {r};
         f.opt.netstack = true;
       },
       "address \"10.7.0.02\": not an IPv4 address", Prefix(kStart, 3), true},
      {"bad address, adapter",
       [](Fixture& f) {
         auto r = Registration();
         r.address = "10.7.0.2 mask=0.0.0.0";
         f.script = {r};
       },
       "set address on QuorVane: invalid address \"10.7.0.2 mask=0.0.0.0\"", Prefix(kStart, 3),
       true},
      {"bad node id before a bad address",
       [](Fixture& f) {
         auto r = Registration();
         r.node_id = "xyz";
         r.address = "x";
         f.script = {r};
       },
       "invalid node id", Prefix(kStart, 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    auto agent = f.Make();
    auto r = agent->Run(Context::Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(f.trace.Get(), c.events);
    EXPECT_EQ(std::filesystem::exists(f.dir / "client.json"), c.state_written);
    EXPECT_FALSE(std::filesystem::exists(f.dir / "control.json"));
    EXPECT_EQ(agent->Ready().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    agent->Stop();  // after Run: harmless
  }
}

TEST(AgentTest, RegistrationAnswerIsStoredBeforeLaterSteps) {
  Fixture f;
  auto r = Registration();
  r.node_id = "not-hex";
  f.script = {r};
  f.system_hostname = "";
  auto agent = f.Make();
  ASSERT_FALSE(agent->Run(Context::Background()).has_value());
  auto cfg = LoadConfig(f.opt.config_path);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->server_url, "http://coordinator.test//");
  EXPECT_EQ(cfg->auth_key, "key");
  EXPECT_EQ(cfg->hostname, "node");  // no option, nothing stored, no system name
  EXPECT_EQ(cfg->node_id, "not-hex");
  EXPECT_EQ(cfg->token, "tok");
  EXPECT_EQ(cfg->address, "10.7.0.2");
  EXPECT_EQ(cfg->cidr, "10.7.0.0/24");
  EXPECT_EQ(cfg->private_key.size(), 44u);
}

TEST(AgentTest, HostnameIsTheFirstNonEmptyChoice) {
  struct Case {
    std::string option, stored, system, want;
  };
  const Case cases[] = {
      {"opt", "stored", "sys", "opt"},
      {"", "stored", "sys", "stored"},
      {"", "", "sys", "sys"},
      {"", "", "", "node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Fixture f;
    if (!c.stored.empty()) {
      FileConfig stored;
      stored.hostname = c.stored;
      ASSERT_TRUE(SaveConfig(f.opt.config_path, stored).has_value());
    }
    f.opt.hostname = c.option;
    f.system_hostname = c.system;
    f.script = {std::unexpected(Error("server: invalid auth key"))};
    auto agent = f.Make();
    ASSERT_FALSE(agent->Run(Context::Background()).has_value());
    EXPECT_EQ(f.trace.Get().at(1), "register key 44 " + c.want);
  }
}

TEST(AgentTest, RegistrationRetriesUntilSuccessOrCancellation) {
  {
    SCOPED_TRACE("retries, then runs");
    Fixture f;
    f.script = {std::unexpected(Error("Post \"http://coordinator.test/v1/register\": refused")),
                std::unexpected(Error("server: 502 Bad Gateway\x1b[2J\nquorvane: forged")),
                Registration()};
    auto agent = f.Make();
    auto [ctx, cancel] = WithCancel(Context::Background());
    const auto start = f.clock.Now();
    std::thread run([&, ctx = ctx] { EXPECT_TRUE(agent->Run(ctx).has_value()); });
    f.TickUntilReady(*agent);
    // Two failed attempts, each followed by the 2-second pause, then the first sync at once.
    EXPECT_EQ(f.clock.Now() - start, std::chrono::seconds(4));
    cancel();
    run.join();
    auto log = f.Log();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0],
              "waiting for server: Post "
              "\"http://coordinator.test/v1/register\": refused");
    // What the coordinator sent reaches the log line escaped.
    EXPECT_EQ(log[1], "waiting for server: server: 502 Bad Gateway\\x1b[2J\\nquorvane: forged");
    EXPECT_EQ(log[2], "up 10.7.0.2 in 10.7.0.0/24, relay relay.test:7000");
    EXPECT_EQ(log.back(), "stopped");
    auto events = f.trace.Get();
    EXPECT_EQ(std::count(events.begin(), events.end(), "register key 44 sys"), 3);
  }
  {
    SCOPED_TRACE("cancelled while waiting");
    Fixture f;
    f.script = {std::unexpected(Error("refused"))};
    auto agent = f.Make();
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([&f, c = cancel] {
      f.Tick();  // one retry goes by, and the run waits for the next
      ASSERT_TRUE(f.clock.AwaitSleepers(1, std::chrono::seconds(10)));
      c();
    });
    auto r = agent->Run(ctx);
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "context canceled");
    EXPECT_THAT(f.trace.Get(), ::testing::Contains("register key 44 sys"));
    EXPECT_THAT(f.trace.Get(), ::testing::Not(::testing::Contains("close")));
    for (const auto& l : f.Log()) EXPECT_EQ(l, "waiting for server: refused");
  }
}

TEST(AgentTest, OrderlyStopRunsTheCleanUpInOrder) {
  Fixture f;
  auto agent = f.Make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<void> result;
  std::thread run([&, ctx = ctx] { result = agent->Run(ctx); });
  ASSERT_EQ(agent->Ready().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto start = f.clock.Now();

  // While running: the control file is there and the status is served from the record.
  EXPECT_TRUE(std::filesystem::exists(f.dir / "control.json"));
  Status s = agent->Status();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.hostname, "sys");
  EXPECT_EQ(s.address, "10.7.0.2");
  EXPECT_EQ(s.cidr, "10.7.0.0/24");
  EXPECT_EQ(s.relay, "relay.test:7000");
  EXPECT_EQ(s.public_endpoint, "127.0.0.1:40000");
  EXPECT_THAT(s.peers, IsEmpty());

  // Three ticks go by, 3 seconds apart: each is one synchronisation.
  for (int i = 0; i < 3; ++i) f.Tick();
  ASSERT_TRUE(f.clock.AwaitSleepers(1, std::chrono::seconds(10)));
  EXPECT_EQ(f.clock.Now() - start, std::chrono::seconds(9));
  agent->Stop();
  run.join();
  ASSERT_TRUE(result.has_value());
  cancel();

  auto events = f.trace.Get();
  EXPECT_EQ(Prefix(events, kStart.size()), kStart);
  EXPECT_EQ(events[kStart.size()], "up");
  EXPECT_EQ(events.back(), "close");
  size_t syncs = std::count(events.begin(), events.end(), kNetmap);
  EXPECT_GE(syncs, 3u);
  EXPECT_LE(syncs, 6u);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "control.json"));
  auto log = f.Log();
  EXPECT_EQ(log.front(), "up 10.7.0.2 in 10.7.0.0/24, relay relay.test:7000");
  EXPECT_EQ(log.back(), "stopped");
}

// A request for an early synchronisation is taken at once, but not sooner than the gap after
// the one before; a burst of requests is one synchronisation, and the tick grid starts again
// from it.
TEST(AgentTest, RequestedSyncComesBeforeTheTickAndBurstsCoalesce) {
  Fixture f;
  auto agent = f.Make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<void> result;
  std::thread run([&, ctx = ctx] { result = agent->Run(ctx); });
  ASSERT_EQ(agent->Ready().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto start = f.clock.Now();
  constexpr auto kLimit = std::chrono::seconds(10);
  ASSERT_TRUE(f.clock.AwaitSleeperAt(start + std::chrono::seconds(3), kLimit));
  ASSERT_EQ(f.Syncs(), 1);

  agent->RequestSync("address changed");
  agent->RequestSync("clock jumped");
  // It waits out the gap after the first synchronisation, not the tick.
  ASSERT_TRUE(f.clock.AwaitSleeperAt(start + std::chrono::milliseconds(500), kLimit));
  f.clock.AdvanceToFirstSleeper();
  // Then a full tick after the early one, not on the old grid.
  ASSERT_TRUE(f.clock.AwaitSleeperAt(start + std::chrono::milliseconds(3500), kLimit));
  EXPECT_EQ(f.Syncs(), 2);
  f.clock.AdvanceToFirstSleeper();
  ASSERT_TRUE(f.clock.AwaitSleeperAt(start + std::chrono::milliseconds(6500), kLimit));
  EXPECT_EQ(f.Syncs(), 3);

  // Past the gap, a request is served without waiting for the clock.
  f.clock.Advance(std::chrono::seconds(1));
  agent->RequestSync("unknown peer");
  EXPECT_EQ(f.AwaitSyncs(4), 4);
  agent->Stop();
  run.join();
  ASSERT_TRUE(result.has_value());
  cancel();
  auto log = f.Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "sync now: address changed"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "sync now: clock jumped"), 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), "sync now: unknown peer"), 1);
}

// The engine's word that it turned away a handshake from a key it does not know (a member that
// joined after our last synchronisation) brings the next synchronisation forward to now.
TEST(AgentTest, HandshakeFromAnUnknownKeySynchronisesAtOnce) {
  Fixture f;
  auto agent = f.Make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<void> result;
  std::thread run([&, ctx = ctx] { result = agent->Run(ctx); });
  ASSERT_EQ(agent->Ready().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto start = f.clock.Now();
  ASSERT_TRUE(f.clock.AwaitSleeperAt(start + std::chrono::seconds(3), std::chrono::seconds(10)));
  ASSERT_EQ(f.Syncs(), 1);
  f.clock.Advance(std::chrono::seconds(1));  // past the gap, well before the tick

  ASSERT_NE(f.engine, nullptr);
  ASSERT_TRUE(f.engine->unknown_peer);
  std::thread([&f] { f.engine->unknown_peer(); }).join();  // as the engine's handshake thread
  EXPECT_EQ(f.AwaitSyncs(2), 2);
  EXPECT_EQ(f.clock.Now(), start + std::chrono::seconds(1)) << "no tick was needed";
  agent->Stop();
  run.join();
  ASSERT_TRUE(result.has_value());
  cancel();
  auto log = f.Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "sync now: handshake from an unknown key"), 1);
}

// While the main loop runs, a change of addresses asks for a synchronisation that waits for a
// fresh public address, and a pause asks for one too after renewing the engine's sessions with
// the time the engine's clock did not see; both watches stop before the engine closes. A network
// watch that cannot start is logged, and the run goes on with the pause watch alone.
TEST(AgentTest, WatchesAskForEarlySyncsWhileTheMainLoopRuns) {
  for (bool watch_fails : {false, true}) {
    SCOPED_TRACE(watch_fails ? "network watch fails" : "network watch runs");
    Fixture f;
    if (watch_fails) f.watch_error = "watch network: socket: Permission denied";
    auto agent = f.Make();
    auto [ctx, cancel] = WithCancel(Context::Background());
    Result<void> result;
    std::thread run([&, ctx = ctx] { result = agent->Run(ctx); });
    ASSERT_EQ(agent->Ready().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto start = f.clock.Now();
    ASSERT_TRUE(f.clock.AwaitSleeperAt(start + std::chrono::seconds(3), std::chrono::seconds(10)));
    EXPECT_EQ(f.live, 2 - (watch_fails ? 1 : 0));
    long want = 1;
    if (!watch_fails) {
      f.clock.Advance(std::chrono::seconds(1));
      f.net_changed("addresses or links changed");
      ++want;
      EXPECT_EQ(f.AwaitSyncs(want), want);
    }
    f.clock.Advance(std::chrono::seconds(1));
    f.paused(Pause{std::chrono::seconds(200), std::chrono::seconds(5)});
    ++want;
    EXPECT_EQ(f.AwaitSyncs(want), want);
    agent->Stop();
    run.join();
    ASSERT_TRUE(result.has_value());
    cancel();

    EXPECT_EQ(f.live, 0);
    EXPECT_EQ(f.stopped_late, 0);
    EXPECT_THAT(f.trace.Get(), ::testing::Contains("renew 200s"));
    EXPECT_EQ(f.paths->forgot_observed, watch_fails ? 0 : 1);
    auto log = f.Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "sync now: addresses or links changed"),
              watch_fails ? 0 : 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "sync now: woke after a pause of 205 s"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "watch network: socket: Permission denied"),
              watch_fails ? 1 : 0);
  }
}

TEST(AgentTest, ReadyComesWithTheFirstSuccessfulSyncOnly) {
  Fixture f;
  f.endpoint_failures = 2;
  auto agent = f.Make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<void> result;
  std::thread run([&, ctx = ctx] { result = agent->Run(ctx); });
  f.TickUntilReady(*agent);
  // Ready comes with the third synchronisation, the first that got as far as the map.
  auto events = f.trace.Get();
  auto first_map = std::find(events.begin(), events.end(), kNetmap);
  ASSERT_NE(first_map, events.end());
  EXPECT_EQ(std::count(events.begin(), first_map, kEndpoints), 3);
  cancel();
  run.join();
  ASSERT_TRUE(result.has_value());
  auto log = f.Log();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], "up 10.7.0.2 in 10.7.0.0/24, relay relay.test:7000");
  EXPECT_EQ(log[1], "sync: server: 502 Bad Gateway");
  EXPECT_EQ(log[2], "sync: server: 502 Bad Gateway");
  EXPECT_EQ(log.back(), "stopped");
  EXPECT_EQ(f.trace.Get().back(), "close");
}

TEST(AgentTest, StatusShowsHealthReadWhenAsked) {
  Fixture f;
  records::Peer peer;
  peer.node_id = std::string(32, 'a');
  peer.hostname = "laptop";
  peer.address = "10.7.0.3";
  wg::PublicKey key{};
  key.fill(1);
  peer.public_key = Base64Encode(key);
  f.map.peers = {peer};
  f.traffic = {{key, f.wall - std::chrono::seconds(7), 300, 400}};
  f.direct_age[peer.node_id] = std::chrono::seconds(2);
  f.endpoint_failures = 1;
  auto agent = f.Make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<void> result;
  std::thread run([&, ctx = ctx] { result = agent->Run(ctx); });

  // The first synchronisation failed: failing since the start.
  ASSERT_TRUE(f.clock.AwaitSleepers(1, std::chrono::seconds(10)));
  Status s = agent->Status();
  EXPECT_EQ(s.sync_error, "server: 502 Bad Gateway");
  EXPECT_EQ(s.last_sync, "");
  EXPECT_THAT(s.peers, IsEmpty());

  f.TickUntilReady(*agent);
  ASSERT_TRUE(f.clock.AwaitSleepers(1, std::chrono::seconds(10)));
  s = agent->Status();
  EXPECT_EQ(s.sync_error, "");
  EXPECT_EQ(s.last_sync, FormatStatusTime(f.wall));
  ASSERT_EQ(s.peers.size(), 1u);
  EXPECT_EQ(s.peers[0], (PeerStatus{"laptop", "10.7.0.3", "relay", "", 7, 300, 400, 2}));

  // The figures are the engine's at the time of asking, not at the last synchronisation.
  f.engine->traffic[0].rx_bytes = 301;
  EXPECT_EQ(agent->Status().peers[0].rx_bytes, 301);

  cancel();
  run.join();
  ASSERT_TRUE(result.has_value());
}

TEST(AgentTest, RunsWithoutAControlEndpointWhenTheFileCannotBeWritten) {
  Fixture f;
  auto agent = f.Make();
  // A folder where the control file should be: writing it fails, the agent runs on.
  std::filesystem::create_directories(f.dir / "control.json");
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<void> result;
  std::thread run([&, ctx = ctx] { result = agent->Run(ctx); });
  ASSERT_EQ(agent->Ready().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  cancel();
  run.join();
  ASSERT_TRUE(result.has_value());
  auto log = f.Log();
  EXPECT_THAT(log.front(), ::testing::StartsWith("local control: "));
  EXPECT_EQ(log.back(), "stopped");
  EXPECT_TRUE(std::filesystem::is_directory(f.dir / "control.json"));  // not removed
  EXPECT_EQ(f.trace.Get().back(), "close");
}

}  // namespace
}  // namespace qv::client

namespace qv::client {
namespace {

const std::string kNodeId2 = "fedcba9876543210fedcba9876543210";

records::RegisterResponse SecondRegistration() {
  return records::RegisterResponse{kNodeId2, "tok2", "10.7.0.9", "10.7.0.0/24", "relay.test:7000"};
}

size_t CountOf(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

// A coordinator that has forgotten the node refuses its token: the agent registers again with
// the stored key and carries on with what the new registration assigned, tunnel and all.
TEST(AgentTest, RefusedTokenRegistersAgainAndCarriesOn) {
  Fixture f;
  f.script = {Registration(), SecondRegistration()};
  f.refused_token = "tok";
  auto agent = f.Make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<void> result;
  std::thread run([&, ctx = ctx] { result = agent->Run(ctx); });
  f.TickUntilReady(*agent);

  Status s = agent->Status();
  EXPECT_EQ(s.address, "10.7.0.9");
  auto stored = LoadConfig(f.opt.config_path);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->node_id, kNodeId2);
  EXPECT_EQ(stored->token, "tok2");
  agent->Stop();
  run.join();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  cancel();

  auto events = f.trace.Get();
  EXPECT_EQ(CountOf(events, "register key 44 sys"), 2u);
  // The old tunnel goes before the new one comes, with the new id, token and address.
  const std::vector<std::string> again = {
      "register key 44 sys", "resolve relay.test:7000", "close with the control file there",
      "bind " + kNodeId2 + " tok2 127.0.0.1:7000", "tun 10.7.0.9 10.7.0.0/24"};
  EXPECT_NE(std::search(events.begin(), events.end(), again.begin(), again.end()), events.end());
  EXPECT_EQ(CountOf(events, "netmap " + kNodeId2 + " tok2"), 1u);
  EXPECT_EQ(events.back(), "close");
  auto log = f.Log();
  EXPECT_EQ(CountOf(log, "sync: server: unauthorized"), 1u);
  EXPECT_EQ(CountOf(log, "token refused, registering again"), 1u);
  EXPECT_EQ(CountOf(log, "up 10.7.0.9 in 10.7.0.0/24, relay relay.test:7000"), 1u);
}

// A coordinator that refuses every token it hands out costs one registration a minute; one
// that refuses the registration itself for good ends the run with the start's error.
TEST(AgentTest, ReregistrationIsRateLimitedAndAPermanentRefusalEndsTheRun) {
  {
    SCOPED_TRACE("once a minute");
    Fixture f;
    f.refused_token = "tok";
    auto agent = f.Make();
    auto [ctx, cancel] = WithCancel(Context::Background());
    Result<void> result;
    std::thread run([&, ctx = ctx] { result = agent->Run(ctx); });
    auto registrations = [&f] { return CountOf(f.trace.Get(), "register key 44 sys"); };
    constexpr auto kLimit = std::chrono::seconds(10);
    // The start's registration, and at once the one after the first refusal.
    ASSERT_TRUE(f.clock.AwaitSleepers(1, kLimit));
    const auto start = f.clock.Now();
    EXPECT_EQ(registrations(), 2u);
    while (registrations() < 3) {
      ASSERT_LT(f.clock.Now() - start, std::chrono::minutes(5));
      f.Tick();
      ASSERT_TRUE(f.clock.AwaitSleepers(1, kLimit));
    }
    const auto waited = f.clock.Now() - start;
    agent->Stop();
    run.join();
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    cancel();
    // The first refusal past the minute, on the tick grid.
    EXPECT_GE(waited, std::chrono::seconds(60));
    EXPECT_LT(waited, std::chrono::seconds(63));
    EXPECT_EQ(CountOf(f.Log(), "token refused, registering again"), 2u);
  }
  {
    SCOPED_TRACE("refused for good");
    Fixture f;
    f.script = {Registration(), std::unexpected(Error("server: invalid auth key"))};
    f.refused_token = "tok";
    auto agent = f.Make();
    auto r = agent->Run(Context::Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "server: invalid auth key");
    auto events = f.trace.Get();
    EXPECT_EQ(CountOf(events, "register key 44 sys"), 2u);
    EXPECT_EQ(events.back(), "close");
    EXPECT_FALSE(std::filesystem::exists(f.dir / "control.json"));
  }
}

}  // namespace
}  // namespace qv::client
