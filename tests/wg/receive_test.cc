// Hostile and broken input on the receive path: every bad message is dropped and counted, and
// the session in progress is none the worse for it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_pair.h"

namespace qv::wg {
namespace {

using std::chrono::milliseconds;
using testing::EnginePair;
using testing::IpPacket;
using testing::PairOptions;
using testutil::Eventually;

// a's messages to b, recorded while a session comes up.
struct Recorded {
  std::vector<uint8_t> initiation;
  std::vector<uint8_t> data;
};

Recorded Establish(EnginePair& pair) {
  pair.a.record = true;
  pair.Up();
  EXPECT_TRUE(pair.Exchange("establish"));
  pair.a.record = false;
  Recorded r;
  auto inits = pair.a.Recorded(MessageType::kInitiation);
  auto data = pair.a.Recorded(MessageType::kTransport);
  EXPECT_EQ(inits.size(), 1u);
  EXPECT_FALSE(data.empty());
  if (!inits.empty()) r.initiation = inits[0];
  if (!data.empty()) r.data = data[0];
  return r;
}

uint64_t DeviceStats::*const kShort = &DeviceStats::rx_dropped_short;

TEST(ReceiveTest, DropsAndCountsEveryKindOfBadMessage) {
  EnginePair pair;
  Recorded rec = Establish(pair);
  ASSERT_EQ(rec.data.size() % 16, 0u);  // padded to 16

  auto with = [](std::vector<uint8_t> m, const std::function<void(std::vector<uint8_t>&)>& f) {
    f(m);
    return m;
  };
  std::vector<uint8_t> unknown_index = with(rec.data, [](auto& m) { m[4] ^= 0xff; });
  std::vector<uint8_t> oversized(kMaxMessageSize, 0x5a);
  std::memcpy(oversized.data(), rec.data.data(), 8);  // a real receiver index, garbage content
  std::vector<uint8_t> response(kMessageResponseSize, 0);
  response[0] = 2;
  std::vector<uint8_t> cookie(kMessageCookieReplySize, 0);
  cookie[0] = 3;

  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    uint64_t DeviceStats::*counter;
  };
  const Case cases[] = {
      {"empty", {}, kShort},
      {"three bytes", {1, 0, 0}, kShort},
      {"type 5", with(rec.data, [](auto& m) { m[0] = 5; }), &DeviceStats::rx_dropped_type},
      {"type with a nonzero reserved byte", with(rec.data, [](auto& m) { m[2] = 1; }),
       &DeviceStats::rx_dropped_type},
      {"truncated initiation",
       std::vector<uint8_t>(rec.initiation.begin(), rec.initiation.end() - 1), kShort},
      {"initiation with a trailing byte", with(rec.initiation, [](auto& m) { m.push_back(0); }),
       kShort},
      {"transport shorter than its tag",
       std::vector<uint8_t>(rec.data.begin(), rec.data.begin() + 31), kShort},
      {"transport for an unknown index", unknown_index, &DeviceStats::rx_dropped_no_keypair},
      {"transport with a flipped bit", with(rec.data, [](auto& m) { m.back() ^= 1; }),
       &DeviceStats::rx_dropped_auth},
      {"transport cut short", std::vector<uint8_t>(rec.data.begin(), rec.data.end() - 16),
       &DeviceStats::rx_dropped_auth},
      {"oversized transport", oversized, &DeviceStats::rx_dropped_auth},
      {"replayed transport", rec.data, &DeviceStats::rx_dropped_replay},
      {"initiation with a bad mac1", with(rec.initiation, [](auto& m) { m[120] ^= 1; }),
       &DeviceStats::rx_dropped_mac},
      {"replayed initiation", rec.initiation, &DeviceStats::rx_dropped_handshake},
      {"forged response", response, &DeviceStats::rx_dropped_mac},
      {"cookie reply for nobody", cookie, &DeviceStats::rx_dropped_handshake},
  };
  const int responses = pair.b.sent[static_cast<int>(MessageType::kResponse)];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = pair.b.dev->Stats().*c.counter;
    ASSERT_TRUE(pair.b.bind->Inject(c.msg, "a"));
    ASSERT_TRUE(Eventually([&] { return pair.b.dev->Stats().*c.counter == before + 1; }));
  }
  pair.Settle();
  EXPECT_FALSE(pair.b.tun->Take(milliseconds(20))) << "nothing reached the tunnel";
  EXPECT_EQ(pair.b.sent[static_cast<int>(MessageType::kResponse)], responses);
  ASSERT_TRUE(pair.Exchange("still working"));
}

// One receive batch of good messages with a forgery, a replay and a message for an unknown
// session among them: the good ones reach the tunnel, in order, and each bad one is dropped and
// counted without costing its neighbours anything.
TEST(ReceiveTest, OneBatchDeliversItsGoodMessagesInOrder) {
  PairOptions options;
  options.batch_size = 16;
  EnginePair pair(options);
  std::atomic<bool> hold{false};
  pair.a.filter = [&hold](MessageType type, std::span<const uint8_t>) {
    return !hold.load() || type != MessageType::kTransport;
  };
  Establish(pair);
  {
    std::lock_guard lock(pair.a.mu);
    pair.a.recorded.clear();
  }
  hold = true;
  pair.a.record = true;
  std::vector<std::vector<uint8_t>> want;
  for (int i = 0; i < 4; ++i) {
    want.push_back(IpPacket(pair.a.ip4, pair.b.ip4, "batch " + std::to_string(i)));
    ASSERT_TRUE(pair.a.tun->Inject(want.back()));
  }
  ASSERT_TRUE(Eventually([&] { return pair.a.Recorded(MessageType::kTransport).size() == 4; }));
  pair.a.record = false;
  auto held = pair.a.Recorded(MessageType::kTransport);
  auto forged = held[1];
  forged[forged.size() / 2] ^= 0x40;
  auto unknown = held[2];
  unknown[4] ^= 0xff;
  const DeviceStats before = pair.b.dev->Stats();
  const std::vector<std::vector<uint8_t>> batch = {held[0], forged,  held[1], held[0],
                                                   unknown, held[2], held[3]};
  ASSERT_TRUE(pair.b.bind->Inject(batch, "a"));
  for (const auto& w : want) {
    auto got = pair.b.tun->Take(std::chrono::seconds(5));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, w);
  }
  const DeviceStats after = pair.b.dev->Stats();
  EXPECT_EQ(after.rx_dropped_auth, before.rx_dropped_auth + 1);
  EXPECT_EQ(after.rx_dropped_replay, before.rx_dropped_replay + 1);
  EXPECT_EQ(after.rx_dropped_no_keypair, before.rx_dropped_no_keypair + 1);
  hold = false;
  ASSERT_TRUE(pair.Exchange("after the batch"));
}

TEST(ReceiveTest, DropsDecryptedContentThatIsNoIpPacket) {
  EnginePair pair;
  Establish(pair);
  // b's engine routes by the destination alone; a finds the length field past the content.
  auto p = IpPacket(pair.b.ip4, pair.a.ip4, "short");
  p[2] = 0x05;
  p[3] = 0xdc;  // claims 1500 bytes
  ASSERT_TRUE(pair.b.tun->Inject(p));
  ASSERT_TRUE(Eventually([&] { return pair.a.dev->Stats().rx_dropped_malformed == 1; }));
  // And a's engine refuses to send what is not an IP packet at all.
  std::vector<uint8_t> junk(40, 0x11);
  ASSERT_TRUE(pair.a.tun->Inject(junk));
  ASSERT_TRUE(Eventually([&] { return pair.a.dev->Stats().tx_dropped_malformed == 1; }));
  ASSERT_TRUE(pair.Exchange("fine"));
}

// Each kind of drop has a once-a-second log line of its own: a drop of one kind must not
// silence the first line of another, even right after it.
TEST(ReceiveTest, EachKindOfDropLogsItsOwnLine) {
  testing::PairOptions o;
  o.verbose = true;
  std::vector<std::string> lines;
  ::testing::internal::CaptureStdout();
  {
    EnginePair pair(o);
    Recorded rec = Establish(pair);
    std::vector<uint8_t> flipped = rec.data;
    flipped.back() ^= 1;
    auto not_ip = IpPacket(pair.b.ip4, pair.a.ip4, "short");
    not_ip[3] = 0xff;  // claims more bytes than it carries
    // In this order, each drop comes right after one that shared its log slot once.
    struct Step {
      const char* line;
      std::function<bool()> send;
      std::function<bool()> dropped;
    };
    const Step steps[] = {
        {"Failed to decrypt transport message", [&] { return pair.b.bind->Inject(flipped, "a"); },
         [&] { return pair.b.dev->Stats().rx_dropped_auth == 1; }},
        {"Received transport message with a replayed or stale counter",
         [&] { return pair.b.bind->Inject(rec.data, "a"); },
         [&] { return pair.b.dev->Stats().rx_dropped_replay == 1; }},
        {"Received packet with a source address the peer is not allowed",
         [&] { return pair.b.tun->Inject(IpPacket("10.0.0.99", pair.a.ip4, "spoofed")); },
         [&] { return pair.a.dev->Stats().rx_dropped_source == 1; }},
        {"Received transport message that carries no IP packet",
         [&] { return pair.b.tun->Inject(not_ip); },
         [&] { return pair.a.dev->Stats().rx_dropped_malformed == 1; }},
    };
    // No ASSERT while stdout is captured: the capture must end below.
    for (const Step& step : steps) {
      const bool dropped = step.send() && Eventually(step.dropped);
      EXPECT_TRUE(dropped) << step.line;
      if (!dropped) break;
      lines.emplace_back(step.line);
    }
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  for (const std::string& line : lines) {
    EXPECT_NE(out.find(line + "\n"), std::string::npos) << line;
  }
}

// A flood of garbage handshake messages from many addresses fills nothing for good: the
// queue is bounded and everything is dropped without a reply.
TEST(ReceiveTest, HandshakeFloodIsBoundedAndAnswersNothing) {
  EnginePair pair;
  Recorded rec = Establish(pair);
  std::vector<uint8_t> init = rec.initiation;
  init[kMessageInitiationMac1Offset] ^= 0x80;
  const int sent_before = pair.b.sent[1] + pair.b.sent[2] + pair.b.sent[3];
  for (int i = 0; i < 3000; ++i) {
    init[8] = static_cast<uint8_t>(i);  // a different ephemeral key each, no valid mac1
    ASSERT_TRUE(pair.b.bind->Inject(init, "10.9." + std::to_string(i % 250) + ".1:1"));
  }
  pair.Settle();
  DeviceStats s = pair.b.dev->Stats();
  EXPECT_EQ(s.rx_dropped_mac + s.rx_dropped_queue_full, 3000u);
  EXPECT_EQ(pair.b.sent[1] + pair.b.sent[2] + pair.b.sent[3], sent_before);
  ASSERT_TRUE(pair.Exchange("after the flood"));
}

// Members of a mesh behind the relay framing: the bind names each peer "peer:<node id>" and
// gives every endpoint the unspecified address. b is forced under load; f and v are members it
// knows. Every message a member's bind sends is recorded, and a held member's initiations are
// kept back instead of sent.
class RelayMesh {
 public:
  struct Member {
    std::string name;  // the bind's address, "peer:<node id>"
    std::string ip4;
    testing::KeyPairHex keys;
    std::shared_ptr<MemoryTun> tun;
    std::shared_ptr<MemoryBind> bind;
    std::unique_ptr<Device> dev;
    std::mutex mu;
    std::vector<std::vector<uint8_t>> initiations;  // guarded by mu
    std::map<std::string, int> responses_to;        // guarded by mu; by destination
    std::atomic<bool> hold{false};

    std::vector<uint8_t> LastInitiation() {
      std::lock_guard lock(mu);
      return initiations.empty() ? std::vector<uint8_t>{} : initiations.back();
    }
    int ResponsesTo(const Member& m) {
      std::lock_guard lock(mu);
      return responses_to[m.name];
    }
  };

  RelayMesh() : net_(MemoryNetwork::New()) {
    DeviceOptions loaded;
    loaded.under_load_queue_len = 0;  // always under load
    Setup(b, "peer:000000000000000000000000000000b0", "10.0.0.1", loaded);
    Setup(f, "peer:000000000000000000000000000000f0", "10.0.0.2", {});
    Setup(v, "peer:000000000000000000000000000000e0", "10.0.0.3", {});
    Configure(b, {&f, &v});
    Configure(f, {&b});
    Configure(v, {&b});
  }
  ~RelayMesh() {
    for (Member* m : {&b, &f, &v}) m->dev->Close();
  }

  void Up() {
    for (Member* m : {&b, &f, &v}) ASSERT_TRUE(m->dev->Up());
  }
  // Until nothing is queued or moving anywhere for a few checks in a row.
  void Settle() {
    uint64_t last = ~uint64_t{0};
    for (int i = 0, quiet = 0; i < 2000 && quiet < 4; ++i) {
      uint64_t total = 0;
      bool idle = true;
      for (Member* m : {&b, &f, &v}) {
        m->dev->FlushHandshakeQueue();
        total += m->bind->Sent() + m->bind->Received();
        idle = idle && m->bind->Queued() == 0 && m->tun->Queued() == 0;
      }
      quiet = (idle && total == last) ? quiet + 1 : 0;
      last = total;
      std::this_thread::sleep_for(milliseconds(2));
    }
  }
  // Moves the clock in steps of a second, running every member's due timers after each.
  void Advance(milliseconds d) {
    while (d.count() > 0) {
      auto step = std::min<milliseconds>(d, std::chrono::seconds(1));
      d -= step;
      clock.Advance(step);
      for (Member* m : {&b, &f, &v}) m->dev->RunDueTimers();
      Settle();
    }
  }

  FakeClock clock;
  Member b, f, v;

 private:
  void Setup(Member& m, const std::string& name, const std::string& ip4, DeviceOptions o) {
    m.name = name;
    m.ip4 = ip4;
    m.tun = std::make_shared<MemoryTun>();
    m.bind = net_->NewBind(name);
    m.bind->SetSendHook([&m](std::span<const uint8_t> msg, const MemoryEndpoint& to) {
      auto type = PeekMessageType(msg);
      std::lock_guard lock(m.mu);
      if (type == MessageType::kResponse) ++m.responses_to[to.Text()];
      if (type != MessageType::kInitiation) return true;
      m.initiations.emplace_back(msg.begin(), msg.end());
      return !m.hold;
    });
    o.clock = &clock;
    o.manual_timers = true;
    m.dev = Device::Create(m.tun, m.bind, DeviceLogger::Silent(), o);
  }
  static void Configure(Member& self, std::initializer_list<Member*> peers) {
    std::string text = "private_key=" + self.keys.priv_hex + "\n";
    for (Member* p : peers) {
      text += "public_key=" + p->keys.pub_hex + "\nendpoint=" + p->name + "\nallowed_ip=" + p->ip4 +
              "/32\n";
    }
    auto r = self.dev->IpcSet(text);
    ASSERT_TRUE(r) << r.error().Text();
  }

  std::shared_ptr<MemoryNetwork> net_;
};

// Under load, one member replaying its valid initiation as fast as it can uses up its own
// allowance and nobody else's: the limiter tells senders apart by node id, since every
// endpoint of this bind has the same, unspecified address.
TEST(ReceiveTest, UnderLoadOneFloodingMemberDoesNotStarveAnother) {
  RelayMesh mesh;
  mesh.Up();
  // Both members ask b for a session; b, under load, answers each with a cookie.
  ASSERT_TRUE(mesh.f.tun->Inject(IpPacket(mesh.f.ip4, mesh.b.ip4, "from f")));
  ASSERT_TRUE(mesh.v.tun->Inject(IpPacket(mesh.v.ip4, mesh.b.ip4, "from v")));
  ASSERT_TRUE(Eventually([&] { return mesh.b.dev->Stats().cookie_replies_sent == 2; }));
  mesh.Settle();
  // The retries carry a MAC2 made with the cookie. f's is answered; v's is kept back for later.
  mesh.v.hold = true;
  mesh.Advance(milliseconds(5334));
  ASSERT_EQ(mesh.b.ResponsesTo(mesh.f), 1);
  auto got = mesh.b.tun->Take(milliseconds(5000));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, IpPacket(mesh.f.ip4, mesh.b.ip4, "from f"));
  std::vector<uint8_t> flood = mesh.f.LastInitiation();
  std::vector<uint8_t> victim = mesh.v.LastInitiation();
  ASSERT_EQ(flood.size(), kMessageInitiationSize);
  ASSERT_EQ(victim.size(), kMessageInitiationSize);

  // The clock stands still: f's bucket refills no more than its burst.
  constexpr int kFlood = 50;
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(mesh.b.bind->Inject(flood, mesh.f.name));
  mesh.Settle();
  const uint64_t limited = mesh.b.dev->Stats().rate_limited;
  EXPECT_GE(limited, uint64_t{kFlood - Ratelimiter::kPacketsBurstable});
  EXPECT_EQ(mesh.b.ResponsesTo(mesh.f), 1) << "a replayed initiation is never answered";

  // v's first valid initiation is still let through, answered, and its session carries data.
  mesh.v.hold = false;
  ASSERT_TRUE(mesh.b.bind->Inject(victim, mesh.v.name));
  ASSERT_TRUE(Eventually([&] { return mesh.b.ResponsesTo(mesh.v) == 1; }));
  EXPECT_EQ(mesh.b.dev->Stats().rate_limited, limited);
  got = mesh.b.tun->Take(milliseconds(5000));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, IpPacket(mesh.v.ip4, mesh.b.ip4, "from v"));
}

}  // namespace
}  // namespace qv::wg
