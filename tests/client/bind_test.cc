#include "client/bind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#endif

#include "base/udp_batch.h"
#include "frame/frame.h"
#include "testutil/udp_collector.h"

namespace qv::client {
namespace {

using namespace std::chrono_literals;
using frame::Frame;
using frame::NodeId;
using testutil::UdpCollector;

const NodeId kSelf = {0x5e, 0x1f, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                      0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d};
const NodeId kPeerA = {0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89,
                       0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89};
const NodeId kPeerB = {0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7,
                       0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf};
const NodeId kPeerC = {0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7,
                       0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf};
const NodeId kPeerOther = {0x01};
const char kToken[] = "relay-token-42";

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> Wire(uint8_t type, const NodeId& src, const NodeId& dst,
                          std::vector<uint8_t> payload = {}) {
  return frame::Encode(Frame{type, src, dst, std::move(payload)});
}

Frame MustParse(const std::optional<testutil::Datagram>& d) {
  EXPECT_TRUE(d.has_value()) << "no datagram arrived";
  if (!d) return {};
  auto f = frame::Parse(d->data);
  EXPECT_TRUE(f) << f.error().Text();
  return f ? *f : Frame{};
}

// What the engine's receive task does: call the receive function until it fails, keeping what
// it delivers.
class Pump {
 public:
  struct Delivery {
    std::vector<uint8_t> payload;
    wg::EndpointPtr ep;
  };

  explicit Pump(wg::ReceiveFunc fn, size_t bufsize = 2048) : buf_(bufsize) {
    thread_ = std::thread([this, fn = std::move(fn)] {
      for (;;) {
        std::span<uint8_t> pkt(buf_);
        std::span<const std::span<uint8_t>> pkts(&pkt, 1);
        size_t size = 0;
        wg::EndpointPtr ep;
        auto n = fn(pkts, std::span<size_t>(&size, 1), std::span<wg::EndpointPtr>(&ep, 1));
        std::lock_guard lock(mu_);
        if (!n) {
          end_ = n.error();
          cv_.notify_all();
          return;
        }
        if (*n == 0) {  // the path went quiet: the engine would give its buffers back
          ++quiet_;
          cv_.notify_all();
          continue;
        }
        EXPECT_EQ(*n, 1u);
        got_.push_back({{buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(size)}, ep});
        cv_.notify_all();
      }
    });
  }
  ~Pump() { thread_.join(); }

  std::optional<Delivery> Next(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !got_.empty(); })) return std::nullopt;
    Delivery d = std::move(got_.front());
    got_.pop_front();
    return d;
  }
  // How many empty batches told of a quiet path, once there are at least `want`.
  size_t WaitQuiet(size_t want, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return quiet_ >= want; });
    return quiet_;
  }
  // The error that ended the loop, once it has ended.
  std::optional<Error> WaitEnd(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return end_.has_value(); });
    return end_;
  }

 private:
  std::vector<uint8_t> buf_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Delivery> got_;  // guarded by mu_
  std::optional<Error> end_;  // guarded by mu_
  size_t quiet_ = 0;          // guarded by mu_
  std::thread thread_;
};

class BindTest : public ::testing::Test {
 protected:
  BindTest() : bind_(kSelf, kToken, relay_.Addr(), clock_) {}
  ~BindTest() override { (void)bind_.Close(); }

  // Opens the bind and takes the registration frame off the relay.
  wg::ReceiveFunc OpenBind() {
    auto r = bind_.Open(0);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {};
    addr_ = Ipv4AddrPort{Ipv4{{127, 0, 0, 1}}, r->port};
    EXPECT_EQ(MustParse(relay_.Next()).type, frame::kTypeSession);
    return r->fns.at(0);
  }

  wg::EndpointPtr Ep(const NodeId& id) {
    auto ep = bind_.ParseEndpoint("peer:" + frame::FormatId(id));
    EXPECT_TRUE(ep) << ep.error().Text();
    return ep ? *ep : nullptr;
  }

  Result<void> SendOne(const wg::EndpointPtr& ep, const std::vector<uint8_t>& payload) {
    std::span<const uint8_t> b(payload);
    return bind_.Send(std::span<const std::span<const uint8_t>>(&b, 1), ep);
  }

  // Waits until the receive loop has taken in a probe and made the path direct.
  bool WaitPath(const NodeId& id, PathKind want) {
    for (int i = 0; i < 500; ++i) {
      if (bind_.Path(id).kind == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  FakeClock clock_;
  UdpCollector relay_;
  Bind bind_;
  Ipv4AddrPort addr_;  // where the open bind listens
};

TEST_F(BindTest, ParseEndpointOneObjectPerPeer) {
  const std::string lower = frame::FormatId(kPeerA);
  auto a = bind_.ParseEndpoint("peer:" + lower);
  auto b = bind_.ParseEndpoint("peer:" + lower);
  auto c = bind_.ParseEndpoint("peer:" + Upper(lower));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(a->get(), c->get());
  EXPECT_EQ((*c)->DstToString(), "peer:" + lower);
  EXPECT_EQ((*a)->DstToBytes(), std::vector<uint8_t>(kPeerA.begin(), kPeerA.end()));
  wg::IpAddr ip = (*a)->DstIp();
  EXPECT_FALSE(ip.is_v6);
  EXPECT_EQ(std::vector<uint8_t>(ip.bytes, ip.bytes + 4), std::vector<uint8_t>(4, 0));
  auto other = bind_.ParseEndpoint("peer:" + frame::FormatId(kPeerB));
  ASSERT_TRUE(other);
  EXPECT_NE(a->get(), other->get());
}

TEST_F(BindTest, ParseEndpointErrors) {
  const std::string hex = frame::FormatId(kPeerA);
  struct Case {
    std::string text, want;
  } cases[] = {
      {"peer:", "bad endpoint \"peer:\""},
      {"", "bad endpoint \"\""},
      {"127.0.0.1:51820", "bad endpoint \"127.0.0.1:51820\""},
      {"PEER:" + hex, "bad endpoint \"PEER:" + hex + "\""},
      {"peer\t" + hex, "bad endpoint \"peer\\t" + hex + "\""},
      {"peer:" + hex.substr(1), "invalid node id"},
      {"peer:" + hex + "0", "invalid node id"},
      {"peer:" + hex.substr(2) + "zz", "invalid node id"},
  };
  for (const auto& c : cases) {
    auto ep = bind_.ParseEndpoint(c.text);
    ASSERT_FALSE(ep) << c.text;
    EXPECT_EQ(ep.error().Text(), c.want);
  }
}

TEST_F(BindTest, OpenRegistersCloseReopenKeepsState) {
  EXPECT_EQ(bind_.LocalPort(), 0);
  auto ep = Ep(kPeerA);

  auto r = bind_.Open(0);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->fns.size(), 1u);
  EXPECT_NE(r->port, 0);
  EXPECT_EQ(bind_.LocalPort(), r->port);
  auto reg = relay_.Next();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->data.size(), frame::kHeaderLen + std::strlen(kToken));
  EXPECT_EQ(reg->from.port, r->port);
  EXPECT_EQ(MustParse(reg), (Frame{frame::kTypeSession, kSelf, NodeId{}, Bytes(kToken)}));

  auto again = bind_.Open(0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(wg::ErrBindAlreadyOpen()));
  EXPECT_EQ(again.error().Text(), "bind is already open");

  // An address reply before the close survives it, like the peer table.
  relay_.SendTo(Wire(frame::kTypeStunResp, NodeId{}, kSelf, Bytes("192.0.2.7:4500")),
                Ipv4AddrPort{Ipv4{{127, 0, 0, 1}}, r->port});
  {
    Pump pump(r->fns[0]);
    for (int i = 0; i < 500 && bind_.Observed().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(bind_.Close());
    EXPECT_TRUE(pump.WaitEnd());
  }
  EXPECT_TRUE(bind_.Close());  // closed again: fine
  EXPECT_EQ(bind_.LocalPort(), 0);

  auto reopened = bind_.Open(0);
  ASSERT_TRUE(reopened) << reopened.error().Text();
  EXPECT_EQ(MustParse(relay_.Next()).type, frame::kTypeSession);
  EXPECT_EQ(Ep(kPeerA).get(), ep.get());
  EXPECT_EQ(bind_.Observed(), "192.0.2.7:4500");
}

TEST_F(BindTest, OpenOnTakenPortFailsAndStaysClosed) {
  auto r = bind_.Open(relay_.Addr().port);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(wg::ErrBindAlreadyOpen()));
  EXPECT_EQ(bind_.LocalPort(), 0);
  auto s = SendOne(Ep(kPeerA), {1});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrClosed()));
}

TEST_F(BindTest, ClosedBindRefusesSendAndReceive) {
  auto fn = OpenBind();
  ASSERT_TRUE(bind_.Close());
  auto s = SendOne(Ep(kPeerA), {1});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), ErrClosed());
  Pump pump(fn);
  auto end = pump.WaitEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, ErrClosed());
  // Nothing that sends does so while closed.
  bind_.SetCandidates(kPeerA, {relay_.Addr()});
  bind_.SendSession();
  bind_.SendStun();
  bind_.ProbeAll();
  EXPECT_TRUE(relay_.QuietFor(200ms));
}

TEST_F(BindTest, CloseWakesBlockedReceive) {
  Pump pump(OpenBind());
  std::this_thread::sleep_for(100ms);  // let it block in the read
  ASSERT_TRUE(bind_.Close());
  auto end = pump.WaitEnd();
  ASSERT_TRUE(end) << "receive did not return after Close";
  EXPECT_EQ(*end, ErrClosed());
}

#ifndef _WIN32
// The descriptor of this process's UDP socket bound to port, or -1.
int UdpSocketOnPort(int port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    int type = 0;
    socklen_t tlen = sizeof type;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_DGRAM) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) continue;
    if (sa.sin_family == AF_INET && ntohs(sa.sin_port) == port) return fd;
  }
  return -1;
}

// A socket shut down under the bind is replaced on the same port while the engine's receive
// loop goes on: it registers with the relay again, tells the hook once, and carries data both
// ways as before.
TEST_F(BindTest, SocketShutDownUnderTheBindIsReplaced) {
  std::mutex mu;
  std::vector<std::pair<int, Error>> reopens;
  bind_.SetReopenHook([&](int port, const Error& why) {
    std::lock_guard lock(mu);
    reopens.emplace_back(port, why);
  });
  Pump pump(OpenBind());
  const int port = bind_.LocalPort();
  const int fd = UdpSocketOnPort(port);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(50ms);  // let the receive loop block in its read
  ::shutdown(fd, SHUT_RDWR);

  EXPECT_EQ(MustParse(relay_.Next()), (Frame{frame::kTypeSession, kSelf, NodeId{}, Bytes(kToken)}));
  EXPECT_EQ(bind_.LocalPort(), port);
  auto told = [&] {
    std::lock_guard lock(mu);
    return !reopens.empty();
  };
  for (int i = 0; i < 500 && !told(); ++i) std::this_thread::sleep_for(10ms);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(reopens.size(), 1u);
    EXPECT_EQ(reopens[0].first, port);
    EXPECT_TRUE(reopens[0].second.Is(ErrSocketGone())) << reopens[0].second.Text();
  }
  relay_.SendTo(Wire(frame::kTypeData, kPeerA, kSelf, {7, 8}), addr_);
  auto got = pump.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, (std::vector<uint8_t>{7, 8}));
  ASSERT_TRUE(SendOne(Ep(kPeerA), {9}));
  EXPECT_EQ(MustParse(relay_.Next()).type, frame::kTypeData);
  EXPECT_TRUE(relay_.QuietFor(200ms));  // one reopen, no loop
  ASSERT_TRUE(bind_.Close());
  auto end = pump.WaitEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, ErrClosed());
}
#endif

// After a burst, a path quiet for kIdleRelease ends one receive with an empty batch (the
// engine's cue to give its buffers back), then waits for traffic again: once, not every period.
TEST_F(BindTest, QuietPathEndsOneReceiveEmpty) {
  Pump pump(OpenBind());
  EXPECT_EQ(pump.WaitQuiet(1, 300ms), 0u);  // nothing received yet: nothing to give back
  relay_.SendTo(Wire(frame::kTypeData, kPeerA, kSelf, {1}), addr_);
  auto got = pump.Next();
  ASSERT_TRUE(got);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pump.WaitQuiet(1, Bind::kIdleRelease + 3s), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, Bind::kIdleRelease - 100ms);
  EXPECT_EQ(pump.WaitQuiet(2, Bind::kIdleRelease + 500ms), 1u);
  relay_.SendTo(Wire(frame::kTypeData, kPeerA, kSelf, {2, 3}), addr_);
  got = pump.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, (std::vector<uint8_t>{2, 3}));
  ASSERT_TRUE(bind_.Close());
  EXPECT_TRUE(pump.WaitEnd());
}

TEST_F(BindTest, SendsThroughRelayWithoutFreshDirectPath) {
  OpenBind();
  auto ep = Ep(kPeerA);
  std::vector<uint8_t> p1 = {1}, p2 = {2, 2}, p3(1400, 3);
  std::span<const uint8_t> bufs[] = {p1, p2, p3};
  ASSERT_TRUE(bind_.Send(bufs, ep));
  for (const auto& p : {p1, p2, p3}) {
    auto d = relay_.Next();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->from, addr_);
    EXPECT_EQ(MustParse(d), (Frame{frame::kTypeData, kSelf, kPeerA, p}));
  }

  // Endpoints this bind did not make.
  Bind other(kSelf, kToken, relay_.Addr(), clock_);
  auto foreign = other.ParseEndpoint("peer:" + frame::FormatId(kPeerA));
  ASSERT_TRUE(foreign);
  auto s = SendOne(*foreign, p1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), wg::ErrWrongEndpointType());
  EXPECT_FALSE(SendOne(nullptr, p1));
}

TEST_F(BindTest, FailedWriteStopsTheBatch) {
  OpenBind();
  auto ep = Ep(kPeerA);
  // Too large for one UDP datagram once the header is added: the write fails.
  std::vector<uint8_t> ok1 = {1}, huge(65535 - frame::kHeaderLen, 2), ok3 = {3}, ok4 = {4};
  std::span<const uint8_t> bufs[] = {ok1, huge, ok3};
  auto s = bind_.Send(bufs, ep);
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().Is(ErrClosed()));
  ASSERT_TRUE(SendOne(ep, ok4));
  EXPECT_EQ(MustParse(relay_.Next()).payload, ok1);
  EXPECT_EQ(MustParse(relay_.Next()).payload, ok4);  // ok3 was never sent
}

TEST_F(BindTest, DirectPathFreshFor25Seconds) {
  Pump pump(OpenBind());
  UdpCollector peer;
  auto ep = Ep(kPeerA);
  bind_.SetCandidates(kPeerA, {peer.Addr()});
  EXPECT_EQ(bind_.Path(kPeerA), PeerRoute{});
  EXPECT_EQ(bind_.DirectAge(kPeerA), std::nullopt);
  EXPECT_EQ(bind_.DirectAge(kPeerC), std::nullopt);

  peer.SendTo(Wire(frame::kTypeProbe, kPeerA, kSelf), addr_);
  ASSERT_TRUE(WaitPath(kPeerA, PathKind::kDirect));
  EXPECT_EQ(bind_.Path(kPeerA), (PeerRoute{PathKind::kDirect, peer.Addr()}));
  EXPECT_EQ(bind_.DirectAge(kPeerA), Clock::Duration{0});

  clock_.Advance(24s);
  ASSERT_TRUE(SendOne(ep, {0x24}));
  auto d = peer.Next();
  EXPECT_EQ(MustParse(d), (Frame{frame::kTypeData, kSelf, kPeerA, {0x24}}));
  EXPECT_EQ(d->from, addr_);
  EXPECT_EQ(bind_.Path(kPeerA).kind, PathKind::kDirect);
  EXPECT_EQ(bind_.DirectAge(kPeerA), Clock::Duration{24s});

  // Stale: the age goes on counting from the same sign, which is what tells why.
  clock_.Advance(1s);
  ASSERT_TRUE(SendOne(ep, {0x25}));
  EXPECT_EQ(MustParse(relay_.Next()).payload, std::vector<uint8_t>{0x25});
  EXPECT_EQ(bind_.Path(kPeerA), PeerRoute{});
  EXPECT_EQ(bind_.DirectAge(kPeerA), Clock::Duration{25s});
  EXPECT_TRUE(peer.QuietFor(100ms));

  // A later probe makes it fresh again.
  peer.SendTo(Wire(frame::kTypeProbe, kPeerA, kSelf), addr_);
  ASSERT_TRUE(WaitPath(kPeerA, PathKind::kDirect));
  EXPECT_EQ(bind_.DirectAge(kPeerA), Clock::Duration{0});
  // A path that is no longer a candidate has no age at all.
  bind_.SetCandidates(kPeerA, {});
  EXPECT_EQ(bind_.DirectAge(kPeerA), std::nullopt);
  ASSERT_TRUE(bind_.Close());
}

TEST_F(BindTest, ReceiveDropsWhatIsNotForTheEngine) {
  Pump pump(OpenBind(), /*bufsize=*/1500);
  UdpCollector stranger;
  std::vector<std::vector<uint8_t>> junk = {
      {},
      {0xde, 0xad},
      std::vector<uint8_t>(37, 0),
      Wire(frame::kTypeData, kPeerA, kSelf, {1}),  // made invalid below
      Wire(frame::kTypeData, kPeerA, kPeerB, {1, 2}),
      Wire(frame::kTypeData, kPeerA, kSelf, {}),
      Wire(frame::kTypeData, kPeerA, kSelf, std::vector<uint8_t>(1501, 7)),
      Wire(frame::kTypeStun, kPeerA, kSelf),
      Wire(frame::kTypeSession, kPeerA, kSelf, Bytes("x")),
      Wire(frame::kTypeProbe, kPeerA, kSelf),
  };
  junk[3][4] = 2;  // version 2
  for (const auto& j : junk) relay_.SendTo(j, addr_);
  for (const auto& j : junk) stranger.SendTo(j, addr_);
  // An address reply from anyone but the relay is ignored.
  stranger.SendTo(Wire(frame::kTypeStunResp, NodeId{}, kSelf, Bytes("6.6.6.6:6")), addr_);

  std::vector<uint8_t> edge(1500, 9);  // exactly the engine's buffer
  relay_.SendTo(Wire(frame::kTypeData, kPeerA, kSelf, edge), addr_);
  auto got = pump.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, edge);
  EXPECT_EQ(got->ep, Ep(kPeerA));
  EXPECT_EQ(bind_.Observed(), "");
  EXPECT_FALSE(pump.Next(100ms));

  // Only an IPv4 endpoint is taken from the relay's address reply, in its canonical form;
  // anything else leaves the last one standing. It is shown by status and sent to the
  // coordinator.
  auto reply = [&](std::string_view text) {
    relay_.SendTo(Wire(frame::kTypeStunResp, kPeerB, kPeerB, Bytes(text)), addr_);
    relay_.SendTo(Wire(frame::kTypeData, kPeerA, kSelf, {1}), addr_);  // processed after it
    ASSERT_TRUE(pump.Next());
  };
  reply("203.0.113.9:41641");
  EXPECT_EQ(bind_.Observed(), "203.0.113.9:41641");
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "not even an address", "", "203.0.113.9:41641\x1b[2J", "203.0.113.9:41641 ",
           "203.0.113.9:99999", "203.0.113.09:1", "[::1]:41641", "relay.example:1",
           std::string_view("198.51.100.1:1\0", 15)}) {
    SCOPED_TRACE(testing::Message() << "reply " << testing::PrintToString(std::string(bad)));
    reply(bad);
    EXPECT_EQ(bind_.Observed(), "203.0.113.9:41641");
  }
  reply("198.51.100.1:7");
  EXPECT_EQ(bind_.Observed(), "198.51.100.1:7");
  ASSERT_TRUE(bind_.Close());
}

TEST_F(BindTest, CandidatesAreCappedPerPeerAndInTotal) {
  Pump pump(OpenBind());
  UdpCollector real;
  // Addresses nothing is ever sent to here (no ProbeAll): they only take up room.
  auto fillers = [](int n, int base) {
    std::vector<Ipv4AddrPort> v;
    v.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      v.push_back(Ipv4AddrPort{Ipv4{{127, 0, 0, 1}}, static_cast<uint16_t>(base + i)});
    }
    return v;
  };
  // Whether a probe from the real address makes the peer's path direct, which it does only
  // when that address was kept as one of the peer's candidates.
  auto kept = [&](const NodeId& id) {
    real.SendTo(Wire(frame::kTypeProbe, id, kSelf), addr_);
    relay_.SendTo(Wire(frame::kTypeData, kPeerA, kSelf, {1}), addr_);  // processed after it
    EXPECT_TRUE(pump.Next());
    return bind_.Path(id).kind == PathKind::kDirect;
  };

  // Per peer: the first kMaxCandidatesPerPeer distinct addresses, duplicates not counted.
  auto mine = fillers(static_cast<int>(kMaxCandidatesPerPeer) - 1, 1000);
  mine.push_back(mine.front());
  mine.push_back(real.Addr());
  bind_.SetCandidates(kPeerB, mine);
  EXPECT_TRUE(kept(kPeerB));
  mine.insert(mine.begin(), Ipv4AddrPort{Ipv4{{127, 0, 0, 1}}, 999});
  bind_.SetCandidates(kPeerB, mine);
  EXPECT_FALSE(kept(kPeerB));

  // In total: once the peers set before hold kMaxCandidates, a later peer keeps none, until
  // one of them gives its share back.
  bind_.SetCandidates(kPeerB, {});
  auto id = [](size_t i) {
    NodeId n{};
    n[0] = 0x77;
    n[14] = static_cast<uint8_t>(i >> 8);
    n[15] = static_cast<uint8_t>(i);
    return n;
  };
  const size_t peers = kMaxCandidates / kMaxCandidatesPerPeer;
  for (size_t i = 0; i < peers; ++i) {
    bind_.SetCandidates(id(i), fillers(static_cast<int>(kMaxCandidatesPerPeer), 2000));
  }
  bind_.SetCandidates(kPeerB, {real.Addr()});
  EXPECT_FALSE(kept(kPeerB));
  bind_.SetCandidates(id(7), {});
  bind_.SetCandidates(kPeerB, {real.Addr()});
  EXPECT_TRUE(kept(kPeerB));
  ASSERT_TRUE(bind_.Close());
}

TEST_F(BindTest, DataMarksDirectOnlyFromACandidate) {
  Pump pump(OpenBind());
  UdpCollector candidate, elsewhere;
  bind_.SetCandidates(kPeerA, {candidate.Addr()});

  // Through the relay, and from an address that is no candidate: delivered, path unchanged.
  relay_.SendTo(Wire(frame::kTypeData, kPeerA, kSelf, {1}), addr_);
  elsewhere.SendTo(Wire(frame::kTypeData, kPeerA, kSelf, {2}), addr_);
  elsewhere.SendTo(Wire(frame::kTypeProbe, kPeerA, kSelf), addr_);
  // A probe from the candidate for another node, and one naming a peer whose candidate this
  // is not, change nothing either.
  candidate.SendTo(Wire(frame::kTypeProbe, kPeerA, kPeerB), addr_);
  candidate.SendTo(Wire(frame::kTypeProbe, kPeerB, kSelf), addr_);
  EXPECT_EQ(pump.Next().value_or(Pump::Delivery{}).payload, std::vector<uint8_t>{1});
  EXPECT_EQ(pump.Next().value_or(Pump::Delivery{}).payload, std::vector<uint8_t>{2});
  candidate.SendTo(Wire(frame::kTypeData, kPeerB, kSelf, {3}), addr_);  // sync point
  EXPECT_EQ(pump.Next().value_or(Pump::Delivery{}).payload, std::vector<uint8_t>{3});
  EXPECT_EQ(bind_.Path(kPeerA).kind, PathKind::kRelay);
  EXPECT_EQ(bind_.Path(kPeerB).kind, PathKind::kRelay);

  candidate.SendTo(Wire(frame::kTypeData, kPeerA, kSelf, {4}), addr_);
  auto d = pump.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ep, Ep(kPeerA));
  EXPECT_EQ(bind_.Path(kPeerA), (PeerRoute{PathKind::kDirect, candidate.Addr()}));
  ASSERT_TRUE(bind_.Close());
}

// What a busy node sees: batches that mix peers and paths, with runs the sending kernel
// segmented and the receiving one coalesced, and more frames per batch than the engine has
// buffers. Each frame reaches the right peer's endpoint in order, the direct path is taken
// only from the candidate, and sends in batches go, frame by frame, where each peer's path is.
TEST_F(BindTest, BatchesForSeveralPeersAndPathsReachTheirPlacesInOrder) {
  auto fn = OpenBind();
  UdpCollector direct_b;
  bind_.SetCandidates(kPeerB, {direct_b.Addr()});

  // Frames as they leave each sender, numbered per peer so that order shows.
  std::vector<std::vector<uint8_t>> from_relay, from_b;
  std::map<NodeId, std::vector<std::vector<uint8_t>>> want;
  auto payload = [](const NodeId& peer, size_t n, size_t size) {
    std::vector<uint8_t> p(size, static_cast<uint8_t>(n));
    p[0] = peer[0];
    return p;
  };
  from_b.push_back(Wire(frame::kTypeProbe, kPeerB, kSelf));
  for (size_t n = 0; n < 30; ++n) {
    // Through the relay: A and C interleaved, runs of equal sizes with odd ones between.
    const NodeId& peer = n % 3 == 2 ? kPeerC : kPeerA;
    const size_t size = n % 7 == 6 ? 200 : 1300;
    from_relay.push_back(Wire(frame::kTypeData, peer, kSelf, payload(peer, n, size)));
    want[peer].push_back(payload(peer, n, size));
    // Not for this node: dropped in the middle of a run.
    if (n == 10)
      from_relay.push_back(Wire(frame::kTypeData, kPeerA, kPeerOther, payload(kPeerA, n, 1300)));
    // Straight from B's candidate, all of one size: one segmented send, one coalesced read.
    from_b.push_back(Wire(frame::kTypeData, kPeerB, kSelf, payload(kPeerB, n, 1300)));
    want[kPeerB].push_back(payload(kPeerB, n, 1300));
  }
  for (auto [sock, frames] :
       {std::pair{&relay_.Socket(), &from_relay}, std::pair{&direct_b.Socket(), &from_b}}) {
    UdpSender out(*sock);
    for (const auto& f : *frames) out.Queue({}, f, addr_);
    ASSERT_TRUE(out.Flush());
  }

  // The engine's side, with fewer buffers than frames in one read.
  constexpr size_t kBuffers = 4;
  std::vector<std::vector<uint8_t>> store(kBuffers, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(kBuffers);
  std::vector<wg::EndpointPtr> eps(kBuffers);
  std::map<const wg::Endpoint*, std::vector<std::vector<uint8_t>>> got;
  size_t total = 0;
  const size_t expected = want[kPeerA].size() + want[kPeerB].size() + want[kPeerC].size();
  // A frame lost on the way would leave the read blocked: closing ends it with an error.
  std::jthread watchdog([this](const std::stop_token& stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, 10s, [] { return false; });
    if (!stop.stop_requested()) (void)bind_.Close();
  });
  while (total < expected) {
    auto n = fn(bufs, sizes, eps);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_GE(*n, 1u);
    ASSERT_LE(*n, kBuffers);
    for (size_t i = 0; i < *n; ++i)
      got[eps[i].get()].emplace_back(bufs[i].begin(),
                                     bufs[i].begin() + static_cast<std::ptrdiff_t>(sizes[i]));
    total += *n;
  }
  for (const NodeId& peer : {kPeerA, kPeerB, kPeerC}) {
    auto ep = Ep(peer);
    EXPECT_EQ(got[ep.get()], want[peer]) << frame::FormatId(peer);
  }
  EXPECT_EQ(got.size(), 3u);
  watchdog.request_stop();
  EXPECT_EQ(bind_.Path(kPeerA).kind, PathKind::kRelay);
  EXPECT_EQ(bind_.Path(kPeerB), (PeerRoute{PathKind::kDirect, direct_b.Addr()}));

  // Sending: a batch to each peer, every message one frame to where that peer's path is.
  for (const NodeId& peer : {kPeerA, kPeerB}) {
    std::vector<std::vector<uint8_t>> msgs;
    for (size_t n = 0; n < 40; ++n) msgs.push_back(payload(peer, n, n == 39 ? 100 : 1312));
    std::vector<std::span<const uint8_t>> spans(msgs.begin(), msgs.end());
    ASSERT_TRUE(bind_.Send(spans, Ep(peer)));
    UdpCollector& where = peer == kPeerB ? direct_b : relay_;
    for (const auto& m : msgs) {
      auto d = where.Next();
      ASSERT_TRUE(d);
      EXPECT_EQ(d->from, addr_);
      EXPECT_EQ(MustParse(d), (Frame{frame::kTypeData, kSelf, peer, m}));
    }
  }
  EXPECT_TRUE(relay_.QuietFor(50ms));
  EXPECT_TRUE(direct_b.QuietFor(50ms));
}

TEST_F(BindTest, DataFromUnknownSenderGetsItsOwnEndpoint) {
  Pump pump(OpenBind());
  relay_.SendTo(Wire(frame::kTypeData, kPeerB, kSelf, {1}), addr_);
  relay_.SendTo(Wire(frame::kTypeData, kPeerB, kSelf, {2}), addr_);
  auto d1 = pump.Next();
  auto d2 = pump.Next();
  ASSERT_TRUE(d1 && d2);
  ASSERT_TRUE(d1->ep);
  EXPECT_EQ(d1->ep->DstToString(), "peer:" + frame::FormatId(kPeerB));
  EXPECT_EQ(d1->ep, d2->ep);
  EXPECT_EQ(Ep(kPeerB), d1->ep);
  ASSERT_TRUE(bind_.Close());
}

TEST_F(BindTest, UnnamedEntriesAreBounded) {
  Pump pump(OpenBind(), 64);
  auto named = Ep(kPeerA);
  auto id = [](uint32_t i) {
    NodeId n{};
    n[0] = 0xee;
    std::memcpy(n.data() + 1, &i, sizeof i);
    return n;
  };
  auto deliver = [&](const NodeId& src) -> wg::EndpointPtr {
    relay_.SendTo(Wire(frame::kTypeData, src, kSelf, {1}), addr_);
    auto d = pump.Next();
    return d ? d->ep : nullptr;
  };
  auto first = deliver(id(0));
  ASSERT_TRUE(first);
  // A sender the network map names later is promoted and never evicted.
  auto promoted = deliver(id(1));
  bind_.SetCandidates(id(1), {});
  for (uint32_t i = 2; i <= kMaxUnnamedPeers + 1; ++i) ASSERT_TRUE(deliver(id(i))) << i;
  // id(0) was the oldest unnamed entry when the last one arrived: it is a new object now.
  EXPECT_NE(deliver(id(0)).get(), first.get());
  EXPECT_EQ(deliver(id(1)).get(), promoted.get());
  EXPECT_EQ(Ep(kPeerA).get(), named.get());
  ASSERT_TRUE(bind_.Close());
}

// The receive path caches endpoints; an entry evicted to make room must not live on in that
// cache. Otherwise a frame from the evicted sender hands the engine an endpoint the table no
// longer holds: once the map names that sender, the engine moves the peer onto it, and its sends
// take the relay for good while its path says "direct".
TEST_F(BindTest, AnEvictedSenderGetsTheEndpointTheTableHolds) {
  Pump pump(OpenBind(), 64);
  auto id = [](uint32_t i) {
    NodeId n{};
    n[0] = 0xee;
    std::memcpy(n.data() + 1, &i, sizeof i);
    return n;
  };
  auto deliver = [&](const NodeId& src) -> wg::EndpointPtr {
    relay_.SendTo(Wire(frame::kTypeData, src, kSelf, {1}), addr_);
    auto d = pump.Next();
    return d ? d->ep : nullptr;
  };
  const NodeId evicted = id(0);
  ASSERT_TRUE(deliver(evicted));
  for (uint32_t i = 1; i < kMaxUnnamedPeers; ++i) ASSERT_TRUE(deliver(id(i))) << i;
  // The oldest of a full set of unnamed entries, and back in the receive cache.
  auto old = deliver(evicted);
  ASSERT_TRUE(old);
  ASSERT_TRUE(deliver(id(kMaxUnnamedPeers)));  // evicts it
  auto again = deliver(evicted);
  ASSERT_TRUE(again);
  EXPECT_NE(again.get(), old.get());

  UdpCollector candidate;
  bind_.SetCandidates(evicted, {candidate.Addr()});
  EXPECT_EQ(Ep(evicted).get(), again.get());
  candidate.SendTo(Wire(frame::kTypeProbe, evicted, kSelf), addr_);
  ASSERT_TRUE(WaitPath(evicted, PathKind::kDirect));
  // The engine sends with the endpoint it was handed last: the direct path takes it.
  ASSERT_TRUE(SendOne(again, {9}));
  EXPECT_EQ(MustParse(candidate.Next()), (Frame{frame::kTypeData, kSelf, evicted, {9}}));
  EXPECT_TRUE(relay_.QuietFor(50ms));
  ASSERT_TRUE(bind_.Close());
}

TEST_F(BindTest, ForgetErasesThePeerAndItsCachedEndpoint) {
  Pump pump(OpenBind());
  UdpCollector candidate;
  bind_.SetCandidates(kPeerA, {candidate.Addr()});
  bind_.SetCandidates(kPeerB, {});
  auto ep = Ep(kPeerA);
  relay_.SendTo(Wire(frame::kTypeData, kPeerA, kSelf, {1}), addr_);
  auto d = pump.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ep, ep);  // now in the receive cache
  candidate.SendTo(Wire(frame::kTypeProbe, kPeerA, kSelf), addr_);
  ASSERT_TRUE(WaitPath(kPeerA, PathKind::kDirect));
  ASSERT_EQ(bind_.PeerCount(), 2u);

  bind_.Forget(kPeerA);
  bind_.Forget(kPeerC);  // never held
  EXPECT_EQ(bind_.PeerCount(), 1u);
  EXPECT_EQ(bind_.Path(kPeerA), PeerRoute{});
  // The endpoint the engine may still hold sends through the relay; no probe goes out for it.
  ASSERT_TRUE(SendOne(ep, {2}));
  EXPECT_EQ(MustParse(relay_.Next()).payload, std::vector<uint8_t>{2});
  bind_.ProbeAll();
  EXPECT_TRUE(candidate.QuietFor(100ms));
  // A later frame from the peer makes a new entry, not the cached one.
  relay_.SendTo(Wire(frame::kTypeData, kPeerA, kSelf, {3}), addr_);
  d = pump.Next();
  ASSERT_TRUE(d);
  EXPECT_NE(d->ep, ep);
  EXPECT_EQ(d->ep, Ep(kPeerA));
  ASSERT_TRUE(bind_.Close());
}

TEST_F(BindTest, SetCandidatesRules) {
  Pump pump(OpenBind());
  UdpCollector c1, c2;
  const std::string upper = Upper(frame::FormatId(kPeerA));
  // The network map's text, read as synchronisation reads it.
  const NodeId named = *frame::ParseId(upper);

  // A peer first named by the network map in upper case: one entry, lower-case text.
  bind_.SetCandidates(named, {relay_.Addr(), c1.Addr(), Ipv4AddrPort{}, c1.Addr()});
  auto ep = Ep(kPeerA);
  EXPECT_EQ(ep->DstToString(), "peer:" + frame::FormatId(kPeerA));
  bind_.ProbeAll();
  EXPECT_EQ(MustParse(c1.Next()), (Frame{frame::kTypeProbe, kSelf, kPeerA, {}}));
  EXPECT_TRUE(c1.QuietFor(100ms));     // duplicates collapse
  EXPECT_TRUE(relay_.QuietFor(50ms));  // the relay is never a candidate

  // Probes make c1 direct; every spelling of the id sees it.
  c1.SendTo(Wire(frame::kTypeProbe, kPeerA, kSelf), addr_);
  ASSERT_TRUE(WaitPath(kPeerA, PathKind::kDirect));
  EXPECT_EQ(bind_.Path(named), (PeerRoute{PathKind::kDirect, c1.Addr()}));

  // Still a candidate: the path and its age are kept.
  clock_.Advance(20s);
  bind_.SetCandidates(kPeerA, {c2.Addr(), c1.Addr()});
  clock_.Advance(4s);
  EXPECT_EQ(bind_.Path(named).kind, PathKind::kDirect);
  clock_.Advance(1s);
  EXPECT_EQ(bind_.Path(named).kind, PathKind::kRelay);

  c1.SendTo(Wire(frame::kTypeProbe, kPeerA, kSelf), addr_);
  ASSERT_TRUE(WaitPath(kPeerA, PathKind::kDirect));
  // No longer a candidate: relay at once, for Path and Send.
  bind_.SetCandidates(named, {c2.Addr()});
  EXPECT_EQ(bind_.Path(named), PeerRoute{});
  ASSERT_TRUE(SendOne(ep, {7}));
  EXPECT_EQ(MustParse(relay_.Next()).payload, std::vector<uint8_t>{7});
  // The new list replaced the old one.
  bind_.ProbeAll();
  EXPECT_EQ(MustParse(c2.Next()).dst, kPeerA);
  EXPECT_TRUE(c1.QuietFor(100ms));

  // A text that does not parse names no peer, so it never reaches the bind: nothing changes,
  // and a peer the table does not hold is on the relay.
  EXPECT_FALSE(frame::ParseId(upper.substr(1)));
  EXPECT_FALSE(frame::ParseId("peer:" + upper));
  bind_.ProbeAll();
  EXPECT_EQ(MustParse(c2.Next()).dst, kPeerA);
  EXPECT_TRUE(c1.QuietFor(100ms));
  EXPECT_EQ(bind_.Path(kPeerC), PeerRoute{});
  ASSERT_TRUE(bind_.Close());
}

TEST_F(BindTest, ProbeAllOneProbePerCandidate) {
  OpenBind();
  bind_.ProbeAll();  // no candidates: nothing
  UdpCollector c[3];
  std::vector<Ipv4AddrPort> all = {c[0].Addr(), c[1].Addr(), c[2].Addr()};
  bind_.SetCandidates(kPeerA, all);
  bind_.SetCandidates(kPeerB, all);
  bind_.ProbeAll();
  for (auto& col : c) {
    std::vector<NodeId> dsts;
    for (int i = 0; i < 2; ++i) {
      auto d = col.Next();
      ASSERT_TRUE(d);
      EXPECT_EQ(d->data.size(), frame::kHeaderLen);
      EXPECT_EQ(d->from, addr_);
      Frame f = MustParse(d);
      EXPECT_EQ(f.type, frame::kTypeProbe);
      EXPECT_EQ(f.src, kSelf);
      dsts.push_back(f.dst);
    }
    std::sort(dsts.begin(), dsts.end());
    EXPECT_EQ(dsts, (std::vector<NodeId>{kPeerA, kPeerB}));
    EXPECT_TRUE(col.QuietFor(50ms));
  }
  EXPECT_TRUE(relay_.QuietFor(50ms));
}

TEST_F(BindTest, ControlFramesAndObserved) {
  Pump pump(OpenBind());
  EXPECT_EQ(bind_.Observed(), "");
  bind_.SendSession();
  auto s = relay_.Next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->data.size(), frame::kHeaderLen + std::strlen(kToken));
  EXPECT_EQ(MustParse(s), (Frame{frame::kTypeSession, kSelf, NodeId{}, Bytes(kToken)}));
  bind_.SendStun();
  auto st = relay_.Next();
  ASSERT_TRUE(st);
  EXPECT_EQ(MustParse(st), (Frame{frame::kTypeStun, kSelf, NodeId{}, {}}));
  EXPECT_EQ(st->data.size(), frame::kHeaderLen);

  relay_.SendTo(Wire(frame::kTypeStunResp, NodeId{}, kSelf, Bytes("203.0.113.9:41641")), st->from);
  for (int i = 0; i < 500 && bind_.Observed().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(bind_.Observed(), "203.0.113.9:41641");
  ASSERT_TRUE(bind_.Close());
}

}  // namespace
}  // namespace qv::client
