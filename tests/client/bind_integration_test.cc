// Two engines, each over the relay-framing bind and an in-memory tunnel device, with a real
// relay on loopback between them: the handshake and data go through the relay, then straight
// between the binds once both sides know each other's candidates and have probed them, then
// through the relay again when the candidates are withdrawn. A stream of numbered packets runs
// across both switches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "client/bind.h"
#include "devserver/relay.h"
#include "frame/frame.h"
#include "testutil/eventually.h"
#include "wg/crypto.h"
#include "wg/device.h"
#include "wg/testing/memory_tun.h"

namespace qv::client {
namespace {

using namespace std::chrono_literals;
using frame::NodeId;

const Ipv4 kLoopback{{127, 0, 0, 1}};

class Directory final : public devserver::NodeDirectory {
 public:
  void Set(const NodeId& id, std::string token) {
    std::lock_guard lock(mu_);
    tokens_[id] = std::move(token);
  }
  std::optional<std::string> RelayToken(const NodeId& id) const override {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(id);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<NodeId, std::string> tokens_;
};

// An IPv4 packet from src to dst carrying a sequence number; the engine reads only the
// version, the addresses and the length.
std::vector<uint8_t> Packet(const Ipv4& src, const Ipv4& dst, uint32_t seq) {
  std::vector<uint8_t> p(20 + 64, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], src.b.data(), 4);
  std::memcpy(&p[16], dst.b.data(), 4);
  std::memcpy(&p[20], &seq, sizeof seq);
  return p;
}

uint32_t SeqOf(const std::vector<uint8_t>& p) {
  uint32_t seq = 0;
  if (p.size() >= 24) std::memcpy(&seq, &p[20], sizeof seq);
  return seq;
}

struct Node {
  NodeId id;
  std::string id_hex;
  Ipv4 mesh;
  wg::Key32 priv = wg::GeneratePrivateKey();
  std::string pub_hex;
  std::shared_ptr<Bind> bind;
  std::shared_ptr<wg::MemoryTun> tun;
  std::unique_ptr<wg::Device> dev;
  uint16_t port = 0;

  Ipv4AddrPort Addr() const { return Ipv4AddrPort{kLoopback, static_cast<uint16_t>(port)}; }
};

class BindIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = devserver::Relay::Listen(Ipv4AddrPort{kLoopback, 0}, dir_);
    ASSERT_TRUE(r) << r.error().Text();
    relay_ = std::move(*r);
    ASSERT_TRUE(relay_->Run());
    Make(a_, 0xa1, Ipv4{{10, 7, 0, 1}}, "token-a");
    Make(b_, 0xb2, Ipv4{{10, 7, 0, 2}}, "token-b");
    Configure(a_, b_);
    Configure(b_, a_);
    ASSERT_TRUE(b_.dev->Up());
    ASSERT_TRUE(a_.dev->Up());
    a_.port = static_cast<uint16_t>(a_.bind->LocalPort());
    b_.port = static_cast<uint16_t>(b_.bind->LocalPort());
    ASSERT_NE(a_.port, 0);
    ASSERT_NE(b_.port, 0);
  }

  void TearDown() override {
    if (a_.dev) a_.dev->Close();
    if (b_.dev) b_.dev->Close();
    if (relay_) relay_->Close();
  }

  void Make(Node& n, uint8_t fill, const Ipv4& mesh, const std::string& token) {
    n.id.fill(fill);
    n.id[15] = 0x01;
    n.id_hex = frame::FormatId(n.id);
    n.mesh = mesh;
    auto pub = wg::X25519Public(n.priv);
    ASSERT_TRUE(pub);
    n.pub_hex = HexEncode(*pub);
    dir_.Set(n.id, token);
    n.bind = std::make_shared<Bind>(n.id, token, relay_->Addr());
    n.tun = std::make_shared<wg::MemoryTun>(1420, "tun");
    n.dev = wg::Device::Create(n.tun, n.bind, wg::DeviceLogger::Silent());
  }

  // The peer named by its node id in upper case, as a coordinator might send it.
  void Configure(Node& self, const Node& peer) {
    std::string upper = peer.id_hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string text = "private_key=" + HexEncode(self.priv.Span()) + "\n" +
                       "public_key=" + peer.pub_hex + "\n" + "endpoint=peer:" + upper + "\n" +
                       "allowed_ip=" + peer.mesh.ToString() + "/32\n";
    auto r = self.dev->IpcSet(text);
    ASSERT_TRUE(r) << r.error().Text();
  }

  bool Ping(Node& from, Node& to, uint32_t seq) {
    auto p = Packet(from.mesh, to.mesh, seq);
    if (!from.tun->Inject(p)) return false;
    auto got = to.tun->Take(10s);
    return got && *got == p;
  }

  // What one synchronisation cycle does for the peer: candidates, then probes.
  void SyncPaths(Node& self, const Node& peer, const std::vector<Ipv4AddrPort>& candidates) {
    self.bind->SendSession();
    self.bind->SetCandidates(peer.id, candidates);
    self.bind->ProbeAll();
  }

  Directory dir_;
  std::unique_ptr<devserver::Relay> relay_;
  Node a_, b_;
};

TEST_F(BindIntegration, RelayThenDirectThenRelayAgain) {
  // Handshake and data through the relay, both ways.
  ASSERT_TRUE(testutil::Eventually([&] { return relay_->Stats().sessions >= 2; }));
  ASSERT_TRUE(Ping(a_, b_, 1));
  ASSERT_TRUE(Ping(b_, a_, 2));
  EXPECT_GE(relay_->Stats().forwarded, 4u);  // initiation, response, two data messages
  EXPECT_EQ(a_.bind->Path(b_.id).kind, PathKind::kRelay);

  // A steady stream of numbered packets from a to b for the rest of the test.
  std::atomic<bool> stop{false}, stop_receiver{false};
  std::atomic<uint32_t> sent{0};
  std::mutex mu;
  std::set<uint32_t> got;  // guarded by mu
  std::thread sender([&] {
    for (uint32_t seq = 1000; !stop.load(); ++seq) {
      a_.tun->Inject(Packet(a_.mesh, b_.mesh, seq));
      sent.store(seq);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::thread receiver([&] {
    while (!stop_receiver.load()) {
      auto p = b_.tun->Take(100ms);
      if (!p) continue;
      std::lock_guard lock(mu);
      got.insert(SeqOf(*p));
    }
  });
  auto received = [&] {
    std::lock_guard lock(mu);
    return got.size();
  };
  ASSERT_TRUE(testutil::Eventually([&] { return received() >= 50; }));

  // Direct: each side learns the other's candidate and probes it; a probe that arrives from a
  // candidate makes that address the direct path.
  SyncPaths(a_, b_, {b_.Addr(), relay_->Addr()});
  SyncPaths(b_, a_, {a_.Addr()});
  SyncPaths(a_, b_, {b_.Addr(), relay_->Addr()});
  ASSERT_TRUE(testutil::Eventually([&] {
    return a_.bind->Path(b_.id).kind == PathKind::kDirect &&
           b_.bind->Path(a_.id).kind == PathKind::kDirect;
  }));
  EXPECT_EQ(a_.bind->Path(b_.id).direct, b_.Addr());
  EXPECT_EQ(b_.bind->Path(a_.id).direct, a_.Addr());

  // The relay's data counter stops growing while the stream goes on.
  std::this_thread::sleep_for(200ms);  // frames already queued at the relay drain
  uint64_t forwarded = relay_->Stats().forwarded;
  size_t before = received();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(relay_->Stats().forwarded, forwarded);
  EXPECT_GT(received(), before + 50) << "the stream stalled on the direct path";
  EXPECT_TRUE(Ping(b_, a_, 3));  // the other direction is direct too
  EXPECT_EQ(relay_->Stats().forwarded, forwarded);

  // Withdrawn candidates: back to the relay at once.
  SyncPaths(a_, b_, {});
  SyncPaths(b_, a_, {});
  EXPECT_EQ(a_.bind->Path(b_.id), PeerRoute{});
  EXPECT_EQ(b_.bind->Path(a_.id).kind, PathKind::kRelay);
  // Both counts are awaited together: the relay's counter moves a moment before the packets
  // it forwarded reach b's tunnel device.
  before = received();
  ASSERT_TRUE(testutil::Eventually([&] {
    return relay_->Stats().forwarded > forwarded + 50 && received() > before + 50;
  })) << "the stream stalled after falling back to the relay";

  stop = true;
  sender.join();
  std::this_thread::sleep_for(300ms);  // the last packets land
  stop_receiver = true;
  receiver.join();

  // Everything sent arrived, except at most what was in flight at the two switches.
  uint32_t last = sent.load();
  size_t missing = 0;
  {
    std::lock_guard lock(mu);
    for (uint32_t seq = 1000; seq <= last; ++seq) missing += got.count(seq) == 0 ? 1 : 0;
  }
  EXPECT_LE(missing, 10u) << "of " << (last - 999) << " packets sent";
  RecordProperty("packets_sent", static_cast<int>(last - 999));
  RecordProperty("packets_missing", static_cast<int>(missing));
}

}  // namespace
}  // namespace qv::client
