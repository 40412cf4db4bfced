// Two engines joined by in-memory binds and tunnel devices, for the device tests: node a
// (10.0.0.1, fd00::1) and node b (10.0.0.2, fd00::2), each the other's only peer. Every message
// either bind sends passes a hook that counts it by type, can record it and can drop it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "testutil/eventually.h"
#include "wg/crypto.h"
#include "wg/device.h"
#include "wg/messages.h"
#include "wg/testing/memory_bind.h"
#include "wg/testing/memory_tun.h"

namespace qv::wg::testing {

// An IPv4 (or, with v6, IPv6) packet with the given addresses and payload. The engine reads
// only the version, the addresses and the length, so the rest stays zero.
inline std::vector<uint8_t> IpPacket(const std::string& src, const std::string& dst,
                                     std::string_view payload = "ping") {
  auto s = ParseIpAddr(src);
  auto d = ParseIpAddr(dst);
  EXPECT_TRUE(s && d);
  std::vector<uint8_t> p;
  if (!s->is_v6) {
    p.assign(20 + payload.size(), 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = 17;
    std::memcpy(&p[12], s->bytes, 4);
    std::memcpy(&p[16], d->bytes, 4);
    std::memcpy(&p[20], payload.data(), payload.size());
  } else {
    p.assign(40 + payload.size(), 0);
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>(payload.size() >> 8);
    p[5] = static_cast<uint8_t>(payload.size());
    p[6] = 17;
    p[7] = 64;
    std::memcpy(&p[8], s->bytes, 16);
    std::memcpy(&p[24], d->bytes, 16);
    std::memcpy(&p[40], payload.data(), payload.size());
  }
  return p;
}

struct KeyPairHex {
  Key32 priv;
  PublicKey pub{};
  std::string priv_hex;
  std::string pub_hex;

  KeyPairHex() : priv(GeneratePrivateKey()) {
    pub = *X25519Public(priv);
    priv_hex = HexEncode(priv.Span());
    pub_hex = HexEncode(pub);
  }
};

struct Node {
  std::string name;  // the bind's address: "a" or "b"
  std::string ip4, ip6;
  KeyPairHex keys;
  std::shared_ptr<MemoryTun> tun;
  std::shared_ptr<MemoryBind> bind;
  std::unique_ptr<Device> dev;

  // What this node's bind sent, by message type (index 1..4); keepalives counted apart.
  std::array<std::atomic<int>, 5> sent{};
  std::atomic<int> keepalives{0};
  std::mutex mu;
  std::vector<std::vector<uint8_t>> recorded;  // guarded by mu, when record is set
  std::atomic<bool> record{false};
  // Returns false to drop the message. Set before traffic starts, or guard it yourself.
  std::function<bool(MessageType, std::span<const uint8_t>)> filter;

  std::vector<std::vector<uint8_t>> Recorded(MessageType type) {
    std::lock_guard lock(mu);
    std::vector<std::vector<uint8_t>> out;
    for (auto& m : recorded) {
      if (PeekMessageType(m) == type) out.push_back(m);
    }
    return out;
  }
};

struct PairOptions {
  bool fake_clock = false;
  DeviceOptions a_options;
  DeviceOptions b_options;
  // Extra configuration lines for each node's peer block.
  std::string a_peer_extra;
  std::string b_peer_extra;
  bool verbose = false;
  size_t batch_size = 1;  // messages per receive call of each bind
};

class EnginePair {
 public:
  explicit EnginePair(PairOptions o = {}) : opts_(std::move(o)) {
    auto [ba, bb] = MemoryBind::NewPair("a", "b", opts_.batch_size);
    Setup(a, "a", "10.0.0.1", "fd00::1", ba, opts_.a_options);
    Setup(b, "b", "10.0.0.2", "fd00::2", bb, opts_.b_options);
    Configure(a, b, opts_.a_peer_extra);
    Configure(b, a, opts_.b_peer_extra);
  }

  ~EnginePair() {
    a.dev->Close();
    b.dev->Close();
  }

  // b first, so nothing a sends on coming up is lost.
  void Up() {
    ASSERT_TRUE(b.dev->Up());
    ASSERT_TRUE(a.dev->Up());
  }

  // Sends one packet from `from` to `to` and returns what came out of to's tunnel device.
  std::optional<std::vector<uint8_t>> Ping(
      Node& from, Node& to, std::string_view payload,
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto p = IpPacket(from.ip4, to.ip4, payload);
    EXPECT_TRUE(from.tun->Inject(p));
    return to.tun->Take(timeout);
  }

  // Both directions work, each packet arriving intact.
  bool Exchange(std::string_view tag) {
    auto p = IpPacket(a.ip4, b.ip4, tag);
    auto q = IpPacket(b.ip4, a.ip4, tag);
    if (!a.tun->Inject(p)) return false;
    auto got = b.tun->Take(std::chrono::seconds(5));
    if (!got || *got != p) return false;
    if (!b.tun->Inject(q)) return false;
    got = a.tun->Take(std::chrono::seconds(5));
    return got && *got == q;
  }

  // Lets the engines settle: waits until nothing is queued anywhere and nothing was sent or
  // received for a few checks in a row. Tests that expect something to happen wait for it
  // with testutil::Eventually; this is for "and then nothing else happened".
  void Settle() {
    uint64_t last = ~uint64_t{0};
    int quiet = 0;
    for (int i = 0; i < 2000 && quiet < 4; ++i) {
      a.dev->FlushHandshakeQueue();
      b.dev->FlushHandshakeQueue();
      uint64_t total = a.bind->Sent() + b.bind->Sent() + a.bind->Received() + b.bind->Received();
      bool idle = a.bind->Queued() == 0 && b.bind->Queued() == 0 && a.tun->Queued() == 0 &&
                  b.tun->Queued() == 0;
      quiet = (idle && total == last) ? quiet + 1 : 0;
      last = total;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Moves the fake clock in steps of at most a second, running both engines' due timers and
  // letting their messages land after each, so timers fire in the order real time would
  // fire them.
  void Advance(std::chrono::milliseconds d) {
    while (d.count() > 0) {
      auto step = std::min<std::chrono::milliseconds>(d, std::chrono::seconds(1));
      d -= step;
      clock.Advance(step);
      a.dev->RunDueTimers();
      b.dev->RunDueTimers();
      Settle();
    }
  }

  FakeClock clock;
  Node a, b;

 private:
  void Setup(Node& n, const char* name, const char* ip4, const char* ip6,
             std::shared_ptr<MemoryBind> bind, DeviceOptions options) {
    n.name = name;
    n.ip4 = ip4;
    n.ip6 = ip6;
    n.tun = std::make_shared<MemoryTun>(1420, std::string("tun-") + name);
    n.bind = std::move(bind);
    n.bind->SetSendHook([&n](std::span<const uint8_t> msg, const MemoryEndpoint&) {
      auto type = PeekMessageType(msg);
      if (type) {
        n.sent[static_cast<int>(*type)]++;
        if (*type == MessageType::kTransport && msg.size() == kMessageKeepaliveSize) {
          n.keepalives++;
        }
      }
      if (n.record) {
        std::lock_guard lock(n.mu);
        n.recorded.emplace_back(msg.begin(), msg.end());
      }
      return !(n.filter && type && !n.filter(*type, msg));
    });
    if (opts_.fake_clock) {
      options.clock = &clock;
      options.manual_timers = true;
    }
    n.dev = Device::Create(n.tun, n.bind,
                           opts_.verbose ? DeviceLogger::Stdout(true) : DeviceLogger::Silent(),
                           options);
  }

  void Configure(Node& self, Node& peer, const std::string& extra) {
    std::string text = "private_key=" + self.keys.priv_hex + "\n" +
                       "public_key=" + peer.keys.pub_hex + "\n" + "endpoint=" + peer.name + "\n" +
                       "allowed_ip=" + peer.ip4 + "/32\n" + "allowed_ip=" + peer.ip6 + "/128\n" +
                       extra;
    auto r = self.dev->IpcSet(text);
    ASSERT_TRUE(r) << r.error().Text();
  }

  PairOptions opts_;
};

}  // namespace qv::wg::testing
