// Two (then three) agents with userspace stacks, a coordinator and a relay, all in this process on
// loopback: registration, the path going from relay to direct, ping and a TCP transfer between the
// stacks, and the network map following nodes that join and leave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "client/agent.h"
#include "client/control_file.h"
#include "devserver/coordinator.h"
#include "devserver/relay.h"
#include "netstack/netstack.h"
#include "testutil/eventually.h"

namespace qv::client {
namespace {

using namespace std::chrono_literals;

// Checks every 50 ms for up to limit: the mesh moves at the pace of its 300 ms ticks.
template <typename F>
bool EventuallyEvery50ms(F cond, std::chrono::milliseconds limit = 20s) {
  return testutil::Eventually(cond, limit, 50ms);
}

class Mesh : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("qv-mesh-" + std::to_string(CurrentProcessId()));
    std::filesystem::remove_all(dir_);
    devserver::CoordinatorConfig cfg;
    cfg.auth_keys = {"mesh-key"};
    cfg.range = "10.61.0.0/24";
    cfg.node_timeout = 2s;
    auto relay = devserver::Relay::Listen(*Ipv4AddrPort::Parse("127.0.0.1:0"), forward_);
    ASSERT_TRUE(relay.has_value()) << relay.error().Text();
    relay_ = std::move(*relay);
    cfg.relay = relay_->Addr().ToString();
    auto c = devserver::Coordinator::New(cfg);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    coordinator_ = std::move(*c);
    forward_.target = coordinator_.get();
    auto http = devserver::ServeCoordinator(*coordinator_, *Ipv4AddrPort::Parse("127.0.0.1:0"));
    ASSERT_TRUE(http.has_value()) << http.error().Text();
    http_ = std::move(*http);
    ASSERT_TRUE(relay_->Run().has_value());
  }

  void TearDown() override {
    for (auto& n : nodes_) Stop(*n);
    http_.reset();
    if (relay_) relay_->Close();
    std::filesystem::remove_all(dir_);
  }

  struct Node {
    std::string name;
    std::unique_ptr<Logger> log;
    std::unique_ptr<Agent> agent;
    CancelFunc cancel;
    std::thread run;
    Result<void> result;
  };

  Node& Start(const std::string& name) {
    auto n = std::make_unique<Node>();
    n->name = name;
    n->log = std::make_unique<Logger>(stderr, name + " ");
    Options opt;
    opt.config_path = (dir_ / name / "client.json").string();
    opt.server_url = http_->Url();
    opt.auth_key = "mesh-key";
    opt.hostname = name;
    opt.netstack = true;
    Environment env;
    env.log = n->log.get();
    env.timing.tick = 300ms;
    // Loopback only: the observed public endpoint is the one candidate, so no probe goes to an
    // address of this machine's real interfaces.
    env.local_endpoints = [](int, const Ipv4Prefix&) { return std::vector<std::string>{}; };
    n->agent = std::make_unique<Agent>(opt, std::move(env));
    auto [ctx, cancel] = WithCancel(Context::Background());
    n->cancel = cancel;
    Node* raw = n.get();
    n->run = std::thread([raw, ctx = ctx] { raw->result = raw->agent->Run(ctx); });
    nodes_.push_back(std::move(n));
    return *nodes_.back();
  }

  void Stop(Node& n) {
    if (!n.run.joinable()) return;
    n.cancel();
    n.run.join();
    EXPECT_TRUE(n.result.has_value()) << n.name << ": " << n.result.error().Text();
  }

  static std::optional<PeerStatus> PeerOf(Agent& a, const std::string& host) {
    for (const auto& p : a.Status().peers) {
      if (p.hostname == host) return p;
    }
    return std::nullopt;
  }

  struct Forward final : devserver::NodeDirectory {
    devserver::Coordinator* target = nullptr;
    std::optional<std::string> RelayToken(const frame::NodeId& id) const override {
      return target ? target->RelayToken(id) : std::nullopt;
    }
  };

  std::filesystem::path dir_;
  Forward forward_;
  std::unique_ptr<devserver::Relay> relay_;
  std::unique_ptr<devserver::Coordinator> coordinator_;
  std::unique_ptr<HttpServer> http_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(Mesh, TwoStacksTalkRelayThenDirectAndTheMapFollowsMembers) {
  Node& a = Start("alpha");
  // Every path alpha's status shows for beta, from the start: relay first, then direct.
  std::vector<std::string> paths_seen;
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching) {
      auto p = PeerOf(*a.agent, "beta");
      if (p && (paths_seen.empty() || paths_seen.back() != p->path)) paths_seen.push_back(p->path);
      std::this_thread::sleep_for(5ms);
    }
  });
  Node& b = Start("beta");
  ASSERT_EQ(a.agent->Ready().wait_for(20s), std::future_status::ready);
  ASSERT_EQ(b.agent->Ready().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(coordinator_->NodeCount(), 2u);

  const bool direct = EventuallyEvery50ms([&] {
    auto p = PeerOf(*a.agent, "beta");
    auto q = PeerOf(*b.agent, "alpha");
    return p && q && p->path == "direct" && q->path == "direct";
  });
  std::this_thread::sleep_for(20ms);
  watching = false;
  watcher.join();
  ASSERT_TRUE(direct);
  EXPECT_EQ(paths_seen, (std::vector<std::string>{"relay", "direct"}));
  auto pa = *PeerOf(*b.agent, "alpha");
  EXPECT_THAT(pa.endpoint, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_THAT(a.agent->Status().public_endpoint, ::testing::StartsWith("127.0.0.1:"));

  auto net_a = a.agent->Net();
  auto net_b = b.agent->Net();
  ASSERT_NE(net_a, nullptr);
  ASSERT_NE(net_b, nullptr);
  const Ipv4 addr_a = *Ipv4::Parse(a.agent->Status().address);
  const Ipv4 addr_b = *Ipv4::Parse(b.agent->Status().address);
  EXPECT_EQ(net_a->LocalAddress(), addr_a);

  // Ping both ways through the engines.
  ASSERT_TRUE(EventuallyEvery50ms([&] { return net_a->Ping(addr_b, 1s).has_value(); }, 10s));
  ASSERT_TRUE(net_b->Ping(addr_a, 2s).has_value());

  // A TCP transfer whose bytes are checked at the far end.
  auto listener = net_b->Listen(7070);
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  std::vector<uint8_t> sent(256 * 1024);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::vector<uint8_t> got;
  std::thread server([&] {
    auto conn = (*listener)->Accept(10s);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      auto n = (*conn)->Read(buf, 10s);
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      if (*n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  });
  auto conn = net_a->Dial(addr_b, 7070, 10s);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  ASSERT_TRUE((*conn)->Write(sent).has_value());
  ASSERT_TRUE((*conn)->Close().has_value());
  server.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);

  // A third node appears in both maps.
  Node& c = Start("gamma");
  ASSERT_EQ(c.agent->Ready().wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(EventuallyEvery50ms([&] {
    return PeerOf(*a.agent, "gamma").has_value() && PeerOf(*b.agent, "gamma").has_value();
  }));
  EXPECT_EQ(c.agent->Status().peers.size(), 2u);
  auto gamma_addr = *Ipv4::Parse(c.agent->Status().address);
  ASSERT_TRUE(EventuallyEvery50ms([&] { return net_a->Ping(gamma_addr, 1s).has_value(); }, 10s));

  // A node that leaves disappears from the others' maps.
  Stop(b);
  ASSERT_TRUE(EventuallyEvery50ms([&] {
    return !PeerOf(*a.agent, "beta").has_value() && !PeerOf(*c.agent, "beta").has_value();
  }));
  EXPECT_TRUE(PeerOf(*a.agent, "gamma").has_value());
}

}  // namespace
}  // namespace qv::client
