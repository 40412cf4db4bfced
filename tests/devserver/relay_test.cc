#include "devserver/relay.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/udp_batch.h"
#include "frame/frame.h"
#include "testutil/udp_collector.h"

namespace qv::devserver {
namespace {

using namespace std::chrono_literals;
using frame::Frame;
using frame::NodeId;
using testutil::UdpCollector;

const NodeId kA = {0xa0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const NodeId kB = {0xb0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const NodeId kC = {0xc0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const NodeId kUnknown = {0xcc, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const NodeId kProbe = {0xdd, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

class FakeDirectory final : public NodeDirectory {
 public:
  std::optional<std::string> RelayToken(const NodeId& id) const override {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(id);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }
  void Set(const NodeId& id, std::string token) {
    std::lock_guard lock(mu_);
    tokens_[id] = std::move(token);
  }

 private:
  mutable std::mutex mu_;
  std::map<NodeId, std::string> tokens_;
};

std::vector<uint8_t> Wire(uint8_t type, const NodeId& src, const NodeId& dst,
                          std::string_view payload = {}) {
  return frame::Encode(Frame{type, src, dst, {payload.begin(), payload.end()}});
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Set(kA, "token-a");
    dir_.Set(kB, "token-b");
    dir_.Set(kC, "token-c");
    dir_.Set(kProbe, "token-probe");
    auto r = Relay::Listen(Ipv4AddrPort{Ipv4{{127, 0, 0, 1}}, 0}, dir_);
    ASSERT_TRUE(r) << r.error().Text();
    relay_ = std::move(*r);
    ASSERT_TRUE(relay_->Run());
    // The relay answers address requests only from a node's session; the barrier's own.
    probe_.SendTo(Wire(frame::kTypeSession, kProbe, NodeId{}, "token-probe"), relay_->Addr());
    base_ = Stats0();
  }

  // Counters as they were once the fixture's own session was in.
  RelayStats Stats0() {
    Barrier(probe_);
    return relay_->Stats();
  }

  // The relay serves one thread in order, and loopback delivers datagrams in the order they
  // were sent: once the answer to an address request sent after s's datagrams is back,
  // everything s sent before it has been handled.
  void Barrier(UdpCollector& /*s*/) {
    probe_.SendTo(Wire(frame::kTypeStun, kProbe, NodeId{}), relay_->Addr());
    auto d = probe_.Next();
    ASSERT_TRUE(d) << "no address reply";
    auto f = frame::Parse(d->data);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->type, frame::kTypeStunResp);
  }

  void Register(UdpCollector& s, const NodeId& id, std::string_view token) {
    s.SendTo(Wire(frame::kTypeSession, id, NodeId{}, token), relay_->Addr());
    Barrier(s);
  }

  FakeDirectory dir_;
  std::unique_ptr<Relay> relay_;
  UdpCollector probe_;
  RelayStats base_;
};

TEST_F(RelayTest, SessionNeedsTheCurrentToken) {
  UdpCollector a, b;
  Register(a, kA, "token-b");   // another node's token
  Register(a, kA, "token-");    // a prefix
  Register(a, kA, "token-a!");  // longer
  Register(a, kUnknown, "");    // not registered
  EXPECT_FALSE(relay_->SessionOf(kA));
  EXPECT_FALSE(relay_->SessionOf(kUnknown));
  EXPECT_EQ(relay_->Stats().bad_session, 4u);

  Register(a, kA, "token-a");
  EXPECT_EQ(relay_->SessionOf(kA), a.Addr());
  // The node moved: the latest registration wins.
  Register(b, kA, "token-a");
  EXPECT_EQ(relay_->SessionOf(kA), b.Addr());
  // A new token from the coordinator retires the old one.
  dir_.Set(kA, "token-a2");
  Register(a, kA, "token-a");
  EXPECT_EQ(relay_->SessionOf(kA), b.Addr());
  EXPECT_EQ(relay_->Stats().sessions, base_.sessions + 2);
}

TEST_F(RelayTest, AddressRequestsAreAnsweredOnlyFromASession) {
  UdpCollector s, other;
  auto stun = Wire(frame::kTypeStun, kA, NodeId{});
  // No session for A yet; then a session, but asked from another address.
  s.SendTo(stun, relay_->Addr());
  Register(s, kA, "token-a");
  other.SendTo(stun, relay_->Addr());
  Barrier(other);
  EXPECT_EQ(relay_->Stats().no_session, 2u);
  EXPECT_EQ(relay_->Stats().stun, base_.stun + 2);  // the two barriers
  EXPECT_TRUE(other.QuietFor(50ms));

  s.SendTo(stun, relay_->Addr());
  auto d = s.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->from, relay_->Addr());
  auto f = frame::Parse(d->data);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, frame::kTypeStunResp);
  EXPECT_EQ(f->dst, kA);
  EXPECT_EQ(std::string(f->payload.begin(), f->payload.end()), s.Addr().ToString());
  EXPECT_TRUE(s.QuietFor(50ms));  // the request before the session got nothing
  EXPECT_EQ(relay_->Stats().no_session, 2u);
}

TEST_F(RelayTest, DataPassesOnlyFromTheRecordedAddress) {
  UdpCollector a, b, mallory;
  Register(a, kA, "token-a");
  Register(b, kB, "token-b");

  auto msg = Wire(frame::kTypeData, kA, kB, "wireguard message");
  a.SendTo(msg, relay_->Addr());
  auto d = b.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->from, relay_->Addr());
  EXPECT_EQ(d->data, msg);  // unchanged
  auto empty = Wire(frame::kTypeData, kB, kA);
  b.SendTo(empty, relay_->Addr());
  auto e = a.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, empty);

  // Not from the address recorded for Src.
  mallory.SendTo(msg, relay_->Addr());                               // claims to be A
  a.SendTo(Wire(frame::kTypeData, kB, kA, "as B"), relay_->Addr());  // A claims to be B
  mallory.SendTo(Wire(frame::kTypeData, kUnknown, kB, "x"), relay_->Addr());
  // To a node with no session.
  a.SendTo(Wire(frame::kTypeData, kA, kUnknown, "x"), relay_->Addr());
  Barrier(a);
  Barrier(mallory);
  EXPECT_TRUE(a.QuietFor(50ms));
  EXPECT_TRUE(b.QuietFor(50ms));
  auto st = relay_->Stats();
  EXPECT_EQ(st.forwarded, 2u);
  EXPECT_EQ(st.spoofed, 3u);
  EXPECT_EQ(st.no_route, 1u);

  // A moves to mallory's socket (re-registers there): its old address is no longer A.
  Register(mallory, kA, "token-a");
  a.SendTo(msg, relay_->Addr());
  Barrier(a);
  mallory.SendTo(msg, relay_->Addr());
  d = b.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, msg);
  EXPECT_TRUE(b.QuietFor(50ms));
  EXPECT_EQ(relay_->Stats().spoofed, 4u);
}

TEST_F(RelayTest, DropsWhatARelayDoesNotTake) {
  UdpCollector a, b;
  Register(a, kA, "token-a");
  Register(b, kB, "token-b");
  const std::vector<uint8_t> garbage[] = {{}, {1, 2, 3}, std::vector<uint8_t>(40, 0)};
  for (const auto& g : garbage) a.SendTo(g, relay_->Addr());
  a.SendTo(Wire(frame::kTypeProbe, kA, kB), relay_->Addr());
  a.SendTo(Wire(frame::kTypeStunResp, kA, kB, "1.2.3.4:5"), relay_->Addr());
  Barrier(a);
  EXPECT_TRUE(b.QuietFor(50ms));
  auto st = relay_->Stats();
  EXPECT_EQ(st.malformed, 3u);
  EXPECT_EQ(st.unexpected, 2u);
  EXPECT_EQ(st.forwarded, 0u);
}

// A node's bind sends a burst as one segmented send, and the relay's socket takes it as one
// coalesced run. Each frame in it is checked on its own: the good ones reach their nodes
// unchanged and in the order sent, the bad ones in between are dropped and counted.
TEST_F(RelayTest, ACoalescedRunIsCheckedAndPassedOnFrameByFrame) {
  UdpCollector a, b, c;
  Register(a, kA, "token-a");
  Register(b, kB, "token-b");
  Register(c, kC, "token-c");

  // All of one size but the last, as a segmented send needs; the payload numbers the frame.
  auto data = [](const NodeId& src, const NodeId& dst, int n, size_t len = 64) {
    std::string payload = "frame " + std::to_string(n);
    payload.resize(len, '.');
    return Wire(frame::kTypeData, src, dst, payload);
  };
  auto garbage = data(kA, kB, 5);
  garbage[0] = 'X';  // not the magic
  const std::vector<std::vector<uint8_t>> run = {
      data(kA, kB, 0), data(kA, kC, 1),
      data(kB, kC, 2),                         // A sends in B's name
      data(kA, kB, 3), data(kA, kUnknown, 4),  // no session
      garbage,         data(kA, kC, 6),
      data(kA, kB, 7), data(kA, kC, 8, 20),  // the shorter last one
  };
  UdpSender out(a.Socket());
  for (const auto& f : run) out.Queue(f, {}, relay_->Addr());
  ASSERT_TRUE(out.Flush());

  for (auto [to, want] :
       {std::pair{&b, std::vector<size_t>{0, 3, 7}}, std::pair{&c, std::vector<size_t>{1, 6, 8}}}) {
    for (size_t i : want) {
      auto d = to->Next();
      ASSERT_TRUE(d) << "frame " << i << " did not arrive";
      EXPECT_EQ(d->from, relay_->Addr());
      EXPECT_EQ(d->data, run[i]) << "frame " << i;
    }
  }
  Barrier(a);
  EXPECT_TRUE(b.QuietFor(50ms));
  EXPECT_TRUE(c.QuietFor(50ms));
  auto st = relay_->Stats();
  EXPECT_EQ(st.forwarded, 6u);
  EXPECT_EQ(st.spoofed, 1u);
  EXPECT_EQ(st.no_route, 1u);
  EXPECT_EQ(st.malformed, 1u);
#ifdef __linux__
  // Loopback hands a segmented send to a coalescing socket whole: the run was one entry.
  EXPECT_EQ(st.coalesced, run.size());
#endif
}

// A node that moves (re-registers from a new address) moves for every serving thread: once
// the registration is in, no thread passes on a frame from the old address, and every thread
// passes on the new one's. Frames go one at a time, so each wakes a thread that is waiting,
// and the threads take turns; every one of them has routed from its own copy of the table
// before the move.
TEST(RelayThreads, AMoveTakesEffectOnEveryServingThread) {
  FakeDirectory dir;
  dir.Set(kA, "token-a");
  dir.Set(kB, "token-b");
  auto r = Relay::Listen(Ipv4AddrPort{Ipv4{{127, 0, 0, 1}}, 0}, dir);
  ASSERT_TRUE(r) << r.error().Text();
  auto& relay = **r;
  constexpr int kThreads = 4;
  ASSERT_TRUE(relay.Run(kThreads));

  UdpCollector old_a, new_a, b;
  auto register_at = [&](UdpCollector& s, const NodeId& id, std::string_view token) {
    s.SendTo(Wire(frame::kTypeSession, id, NodeId{}, token), relay.Addr());
    for (int i = 0; i < 500 && relay.SessionOf(id) != s.Addr(); ++i) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(relay.SessionOf(id), s.Addr());
  };
  register_at(old_a, kA, "token-a");
  register_at(b, kB, "token-b");

  constexpr int kRounds = 10 * kThreads;
  for (int i = 0; i < kRounds; ++i) {
    auto msg = Wire(frame::kTypeData, kA, kB, "before " + std::to_string(i));
    old_a.SendTo(msg, relay.Addr());
    auto d = b.Next();
    ASSERT_TRUE(d);
    ASSERT_EQ(d->data, msg);
  }

  register_at(new_a, kA, "token-a");
  for (int i = 0; i < kRounds; ++i) {
    old_a.SendTo(Wire(frame::kTypeData, kA, kB, "stale " + std::to_string(i)), relay.Addr());
    auto msg = Wire(frame::kTypeData, kA, kB, "after " + std::to_string(i));
    new_a.SendTo(msg, relay.Addr());
    auto d = b.Next();
    ASSERT_TRUE(d);
    ASSERT_EQ(d->data, msg) << "a frame from the old address was passed on";
  }
  EXPECT_TRUE(b.QuietFor(50ms));
  relay.Close();  // joined: every count is in
  auto st = relay.Stats();
  EXPECT_EQ(st.forwarded, 2u * kRounds);
  EXPECT_EQ(st.spoofed, static_cast<uint64_t>(kRounds));
}

TEST(RelayLifecycle, RunOnceCloseJoins) {
  FakeDirectory dir;
  auto r = Relay::Listen(Ipv4AddrPort{Ipv4{{127, 0, 0, 1}}, 0}, dir);
  ASSERT_TRUE(r);
  auto& relay = **r;
  EXPECT_NE(relay.Addr().port, 0);
  ASSERT_TRUE(relay.Run(2));
  EXPECT_FALSE(relay.Run());
  relay.Close();  // returns only once both serving threads are gone
  relay.Close();
  EXPECT_FALSE(relay.Run());
  UdpCollector s;
  s.SendTo(Wire(frame::kTypeStun, kA, NodeId{}), relay.Addr());
  EXPECT_TRUE(s.QuietFor(100ms));
}

}  // namespace
}  // namespace qv::devserver
