// The engine's handling of one received message of any type. Three engines share an in-memory
// network: a, which has a live session with b, and c, which is always under load. Each input is
// one mode byte and a message, delivered to b or c as if a had sent it; the harness waits until
// the receiving engine has handled it, so a fault shows on the input that caused it.
//
// Mode bits: 0x01 delivers to c instead of b; 0x02 gives an initiation or response a valid mac1
// for its receiver (so the fuzzer reaches the noise step, past the check it cannot forge);
// 0x04 puts the index of a's live session with b in a transport message (so it reaches the
// decryption and the replay window of a real session).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "json_record.h"
#include "wg/cookie.h"
#include "wg/crypto.h"
#include "wg/device.h"
#include "wg/ip.h"
#include "wg/messages.h"
#include "wg/testing/memory_bind.h"
#include "wg/testing/memory_tun.h"

namespace {

using namespace qv::wg;  // NOLINT(google-build-using-namespace): a harness of one file
using qv::fuzz::Fault;

constexpr uint8_t kToLoaded = 0x01;
constexpr uint8_t kFixMac1 = 0x02;
constexpr uint8_t kLiveIndex = 0x04;

struct Node {
  std::string name;
  std::string ip4;
  Key32 priv = GeneratePrivateKey();
  PublicKey pub = *X25519Public(priv);
  std::shared_ptr<MemoryTun> tun = std::make_shared<MemoryTun>();
  std::shared_ptr<MemoryBind> bind;
  std::unique_ptr<Device> dev;
  std::unique_ptr<CookieGenerator> macs;  // mac1 for messages to this node
};

std::vector<uint8_t> Ipv4Packet(const std::string& src, const std::string& dst) {
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x45;
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  auto s = ParseIpAddr(src);
  auto d = ParseIpAddr(dst);
  std::memcpy(&p[12], s->bytes, 4);
  std::memcpy(&p[16], d->bytes, 4);
  return p;
}

class Mesh {
 public:
  Mesh() : net_(MemoryNetwork::New()) {
    DeviceOptions loaded;
    loaded.under_load_queue_len = 0;
    Setup(a_, "a", "10.0.0.1", {});
    Setup(b_, "b", "10.0.0.2", {});
    Setup(c_, "c", "10.0.0.3", loaded);
    a_.bind->SetSendHook([this](std::span<const uint8_t> msg, const MemoryEndpoint& to) {
      if (to.Text() == "b" && PeekMessageType(msg) == MessageType::kTransport) {
        uint32_t index = 0;
        std::memcpy(&index, msg.data() + 4, 4);
        live_index_.store(index, std::memory_order_relaxed);
      }
      return true;
    });
    Configure(a_, {&b_});
    Configure(b_, {&a_});
    Configure(c_, {&a_});
    for (Node* n : {&b_, &c_, &a_}) {
      if (auto r = n->dev->Up(); !r) Fault("up", r.error().Text());
    }
    KeepSessionAlive();
    if (!b_.tun->Take(std::chrono::seconds(10))) Fault("setup", "no session between a and b");
  }

  void Deliver(uint8_t mode, std::span<const uint8_t> in) {
    Node& to = (mode & kToLoaded) ? c_ : b_;
    std::vector<uint8_t> msg(in.begin(), in.end());
    auto type = PeekMessageType(msg);
    if ((mode & kFixMac1) && type == MessageType::kInitiation &&
        msg.size() == sizeof(MessageInitiation)) {
      MessageInitiation m;
      std::memcpy(&m, msg.data(), sizeof(m));
      to.macs->AddMacs(m);
      std::memcpy(msg.data(), &m, sizeof(m));
    } else if ((mode & kFixMac1) && type == MessageType::kResponse &&
               msg.size() == sizeof(MessageResponse)) {
      MessageResponse m;
      std::memcpy(&m, msg.data(), sizeof(m));
      to.macs->AddMacs(m);
      std::memcpy(msg.data(), &m, sizeof(m));
    }
    if ((mode & kLiveIndex) && type == MessageType::kTransport && msg.size() >= 8) {
      const uint32_t index = live_index_.load(std::memory_order_relaxed);
      std::memcpy(msg.data() + 4, &index, 4);
    }

    // A message of no known type is counted as such on the receive thread, in order; so is the
    // marker after it. Once the marker is counted, the message is handled or queued for the
    // handshake thread, which the flush then waits for.
    const uint64_t before = to.dev->Stats().rx_dropped_type;
    uint64_t expect = before;
    if (to.bind->Inject(msg, "a") && msg.size() >= 4 && !type && msg.size() <= kMaxMessageSize) {
      ++expect;
    }
    static const uint8_t kMarker[4] = {9, 0, 0, 0};
    if (!to.bind->Inject(kMarker, "a")) Fault("deliver", "receive queue full");
    ++expect;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (to.dev->Stats().rx_dropped_type < expect) {
      if (std::chrono::steady_clock::now() > until)
        Fault("deliver", "the engine stopped receiving");
      std::this_thread::yield();
    }
    to.dev->FlushHandshakeQueue();
    while (to.tun->Take(std::chrono::milliseconds(0))) {
    }
    if (++delivered_ % 1000 == 0) KeepSessionAlive();
  }

 private:
  void Setup(Node& n, const char* name, const char* ip4, DeviceOptions o) {
    n.name = name;
    n.ip4 = ip4;
    n.bind = net_->NewBind(name);
    n.dev = Device::Create(n.tun, n.bind, DeviceLogger::Silent(), std::move(o));
    n.macs = std::make_unique<CookieGenerator>();
    n.macs->Init(n.pub);
  }
  static void Configure(Node& self, std::initializer_list<Node*> peers) {
    std::string text = "private_key=" + qv::HexEncode(self.priv.Span()) + "\n";
    for (Node* p : peers) {
      text += "public_key=" + qv::HexEncode(p->pub) + "\nendpoint=" + p->name +
              "\nallowed_ip=" + p->ip4 + "/32\n";
    }
    if (auto r = self.dev->IpcSet(text); !r) Fault("configure", r.error().Text());
  }
  // A packet from a to b, which starts a new handshake when the session has aged out.
  void KeepSessionAlive() { (void)a_.tun->Inject(Ipv4Packet(a_.ip4, b_.ip4)); }

  std::shared_ptr<MemoryNetwork> net_;
  Node a_, b_, c_;
  std::atomic<uint32_t> live_index_{0};
  uint64_t delivered_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Mesh& mesh = *new Mesh;  // for the whole run; never destroyed
  if (size == 0) return 0;
  mesh.Deliver(data[0], {data + 1, size - 1});
  return 0;
}
