#include "netstack/netstack.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qv::netstack {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Ipv4 kA{{10, 9, 0, 1}};
const Ipv4 kB{{10, 9, 0, 2}};
const Ipv4 kNobody{{10, 9, 0, 3}};  // routed out of A, dropped by B: never answers

// ---- Packet building, for what tests write straight into a device.

uint16_t Checksum(std::span<const uint8_t> d, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < d.size(); i += 2) sum += uint32_t{d[i]} << 8 | d[i + 1];
  if (d.size() % 2 == 1) sum += uint32_t{d.back()} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// Recomputes the IPv4 header checksum (header length from the packet).
void FixIpChecksum(std::vector<uint8_t>& p) {
  const size_t ihl = (p[0] & 0x0f) * 4u;
  if (p.size() < ihl || ihl < 20) return;
  Put16(p, 10, 0);
  Put16(p, 10, Checksum(std::span(p).first(ihl)));
}

// Recomputes the TCP or UDP checksum over the pseudo header; the checksum field offset is 16
// for TCP and 6 for UDP.
void FixL4Checksum(std::vector<uint8_t>& p) {
  const size_t ihl = (p[0] & 0x0f) * 4u;
  const uint8_t proto = p[9];
  const size_t at = proto == 6 ? 16 : 6;
  if (ihl < 20 || p.size() < ihl + at + 2) return;
  Put16(p, ihl + at, 0);
  const size_t len = p.size() - ihl;
  uint32_t sum = 0;
  for (size_t i = 12; i < 20; i += 2) sum += Get16(p, i);
  sum += proto + static_cast<uint32_t>(len);
  Put16(p, ihl + at, Checksum(std::span(p).subspan(ihl), sum));
}

std::vector<uint8_t> IpPacket(Ipv4 src, Ipv4 dst, uint8_t proto,
                              const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(20 + payload.size());
  p[0] = 0x45;
  Put16(p, 2, static_cast<uint16_t>(20 + payload.size()));
  Put16(p, 4, 0x1234);
  p[8] = 64;
  p[9] = proto;
  std::copy(src.b.begin(), src.b.end(), p.begin() + 12);
  std::copy(dst.b.begin(), dst.b.end(), p.begin() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  FixIpChecksum(p);
  return p;
}

std::vector<uint8_t> EchoRequest(Ipv4 src, Ipv4 dst, uint16_t id, uint16_t seq,
                                 const std::string& data) {
  std::vector<uint8_t> icmp(8);
  icmp[0] = 8;
  Put16(icmp, 4, id);
  Put16(icmp, 6, seq);
  icmp.insert(icmp.end(), data.begin(), data.end());
  Put16(icmp, 2, Checksum(icmp));
  return IpPacket(src, dst, 1, icmp);
}

std::vector<uint8_t> TcpSyn(Ipv4 src, Ipv4 dst, uint16_t sport, uint16_t dport) {
  std::vector<uint8_t> tcp = {
      0,    0,    0,    0,    0, 0, 0x10, 0, 0, 0, 0,    0,
      0x60, 0x02, 0xff, 0xff, 0, 0, 0,    0, 2, 4, 0x04, 0xd8};  // MSS option 1240
  Put16(tcp, 0, sport);
  Put16(tcp, 2, dport);
  auto p = IpPacket(src, dst, 6, tcp);
  FixL4Checksum(p);
  return p;
}

std::vector<uint8_t> Udp(Ipv4 src, Ipv4 dst, uint16_t sport, uint16_t dport,
                         const std::string& data) {
  std::vector<uint8_t> udp(8);
  Put16(udp, 0, sport);
  Put16(udp, 2, dport);
  Put16(udp, 4, static_cast<uint16_t>(8 + data.size()));
  udp.insert(udp.end(), data.begin(), data.end());
  auto p = IpPacket(src, dst, 17, udp);
  FixL4Checksum(p);
  return p;
}

void WritePacket(wg::TunDevice& dev, std::vector<uint8_t> pkt) {
  std::span<uint8_t> one(pkt);
  auto n = dev.Write(std::span(&one, 1), 0);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
}

// ---- Two stacks wired back to back: what one device reads is written into the other.

class Pump {
 public:
  static constexpr size_t kOffset = 32;  // headroom, as the engine leaves it

  Pump(wg::TunDevice* from, wg::TunDevice* to) : thread_([this, from, to] { Run(from, to); }) {}
  ~Pump() { thread_.join(); }
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

 private:
  void Run(wg::TunDevice* from, wg::TunDevice* to) {
    const size_t batch = from->BatchSize();
    std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(kOffset + 2048));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<size_t> sizes(batch);
    std::vector<std::span<uint8_t>> out;
    for (;;) {
      auto n = from->Read(bufs, sizes, kOffset);
      if (!n) {
        EXPECT_TRUE(Is(n.error(), ErrClosed())) << n.error().Text();
        return;
      }
      out.clear();
      for (size_t i = 0; i < *n; ++i) out.push_back(bufs[i].first(kOffset + sizes[i]));
      (void)to->Write(out, kOffset);  // fails only once the other side is closed
    }
  }
  std::thread thread_;
};

NetTun MustCreate(Ipv4 addr) {
  auto tun = CreateNetTun({addr}, {}, 1280);
  EXPECT_TRUE(tun.has_value()) << tun.error().Text();
  return std::move(*tun);
}

class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = MustCreate(kA);
    b_ = MustCreate(kB);
    ab_ = std::make_unique<Pump>(a_.device.get(), b_.device.get());
    ba_ = std::make_unique<Pump>(b_.device.get(), a_.device.get());
  }
  void TearDown() override { CloseAll(); }
  void CloseAll() {
    if (a_.device) {
      EXPECT_TRUE(a_.device->Close().has_value());
    }
    if (b_.device) {
      EXPECT_TRUE(b_.device->Close().has_value());
    }
    ab_.reset();
    ba_.reset();
  }

  NetTun a_, b_;
  std::unique_ptr<Pump> ab_, ba_;
};

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& x : v) x = static_cast<uint8_t>(rng());
  return v;
}

// The error of a result that should have failed.
template <typename T>
Error ErrorOf(const Result<T>& r) {
  if (r.has_value()) return Error("unexpected success");
  return r.error();
}

// Reads until EOF.
std::vector<uint8_t> ReadAll(TcpConn& c) {
  std::vector<uint8_t> got;
  std::array<uint8_t, 7000> buf;  // not a multiple of anything the stack uses
  for (;;) {
    auto n = c.Read(buf, seconds(20));
    if (!n) {
      ADD_FAILURE() << "read: " << n.error().Text();
      return got;
    }
    if (*n == 0) return got;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
}

// ---- Tests.

TEST(CreateNetTunTest, RejectsWhatItCannotServe) {
  struct Case {
    std::vector<Ipv4> local;
    std::vector<Ipv4> dns;
    int mtu;
    std::string want;
  };
  const Case cases[] = {
      {{}, {}, 1280, "need exactly one local IPv4 address, got 0"},
      {{kA, kB}, {}, 1280, "need exactly one local IPv4 address, got 2"},
      {{Ipv4{}}, {}, 1280, "0.0.0.0 is not a unicast address"},
      {{Ipv4{{224, 0, 0, 1}}}, {}, 1280, "224.0.0.1 is not a unicast address"},
      {{kA}, {Ipv4{{10, 9, 0, 53}}}, 1280, "DNS servers are not supported"},
      {{kA}, {}, 575, "MTU 575 outside 576-65535"},
      {{kA}, {}, 65536, "MTU 65536 outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto tun = CreateNetTun(c.local, c.dns, c.mtu);
    ASSERT_FALSE(tun.has_value());
    EXPECT_NE(tun.error().Text().find(c.want), std::string::npos) << tun.error().Text();
  }
}

TEST(CreateNetTunTest, OneStackPerAddressWhileItLives) {
  NetTun first = MustCreate(kA);
  auto second = CreateNetTun({kA}, {}, 1280);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Text().find("10.9.0.1 is already used"), std::string::npos)
      << second.error().Text();
  ASSERT_TRUE(first.device->Close().has_value());
  auto again = CreateNetTun({kA}, {}, 1280);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->net->LocalAddress(), kA);
}

// The device as the engine sees it, and lwIP's own echo answer checked byte by byte.
TEST(NetTunDeviceTest, AnswersAnEchoRequestWrittenIn) {
  NetTun b = MustCreate(kB);
  EXPECT_EQ(b.device->NextEvent(), wg::TunEvent::kUp);
  EXPECT_EQ(b.device->Mtu().value(), 1280);
  EXPECT_GE(b.device->BatchSize(), 1u);

  const std::string data = "quite an ordinary echo payload";
  WritePacket(*b.device, EchoRequest(kA, kB, 0x4242, 7, data));

  constexpr size_t kOffset = 16;
  std::vector<uint8_t> buf(kOffset + 1500, 0xee);
  std::span<uint8_t> one(buf);
  size_t size = 0;
  auto n = b.device->Read(std::span(&one, 1), std::span(&size, 1), kOffset);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(buf[kOffset - 1], 0xee);  // nothing written in front of the offset
  const std::span<const uint8_t> r(buf.data() + kOffset, size);
  ASSERT_EQ(size, 20 + 8 + data.size());
  EXPECT_EQ(r[0], 0x45);
  EXPECT_EQ(Get16(r, 2), size);
  EXPECT_EQ(r[9], 1);
  EXPECT_EQ(Checksum(r.first(20)), 0);
  EXPECT_TRUE(std::equal(kB.b.begin(), kB.b.end(), r.begin() + 12));
  EXPECT_TRUE(std::equal(kA.b.begin(), kA.b.end(), r.begin() + 16));
  const auto icmp = r.subspan(20);
  EXPECT_EQ(icmp[0], 0);  // echo reply
  EXPECT_EQ(icmp[1], 0);
  EXPECT_EQ(Get16(icmp, 4), 0x4242);
  EXPECT_EQ(Get16(icmp, 6), 7);
  EXPECT_EQ(Checksum(icmp), 0);
  EXPECT_EQ(std::string(icmp.begin() + 8, icmp.end()), data);
}

TEST_F(PairTest, PingMeasuresRoundTripAndTimesOut) {
  for (int i = 0; i < 3; ++i) {
    auto rtt = a_.net->Ping(kB, seconds(5));
    ASSERT_TRUE(rtt.has_value()) << rtt.error().Text();
    EXPECT_GT(rtt->count(), 0);
    EXPECT_LT(*rtt, seconds(2));
  }
  auto back = b_.net->Ping(kA, seconds(5));
  ASSERT_TRUE(back.has_value()) << back.error().Text();

  const auto start = std::chrono::steady_clock::now();
  auto lost = a_.net->Ping(kNobody, milliseconds(300));
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(Is(lost.error(), ErrTimeout())) << lost.error().Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
}

// About a megabyte each way at once, every byte checked, then EOF on both sides.
TEST_F(PairTest, TcpTransfersInBothDirections) {
  constexpr size_t kSize = 1 << 20;
  const auto up = Pattern(kSize, 1);
  const auto down = Pattern(kSize + 12345, 2);

  auto ln = b_.net->Listen(8080);
  ASSERT_TRUE(ln.has_value()) << ln.error().Text();
  EXPECT_EQ((*ln)->Addr().ToString(), "10.9.0.2:8080");
  auto server = std::async(std::launch::async, [&]() -> std::vector<uint8_t> {
    auto c = (*ln)->Accept(seconds(10));
    if (!c) {
      ADD_FAILURE() << "accept: " << c.error().Text();
      return {};
    }
    auto writer = std::async(std::launch::async, [&] {
      EXPECT_TRUE((*c)->Write(down).has_value());
      EXPECT_TRUE((*c)->CloseWrite().has_value());
    });
    auto got = ReadAll(**c);
    writer.get();
    EXPECT_EQ((*c)->RemoteAddr().ip, kA);
    return got;
  });

  auto conn = a_.net->Dial(kB, 8080, seconds(5));
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_EQ((*conn)->RemoteAddr().ToString(), "10.9.0.2:8080");
  EXPECT_EQ((*conn)->LocalAddr().ip, kA);
  EXPECT_NE((*conn)->LocalAddr().port, 0);
  auto writer = std::async(std::launch::async, [&] {
    // In pieces of uneven size, as an application would.
    for (size_t at = 0; at < up.size();) {
      const size_t n = std::min<size_t>(up.size() - at, 100000 + at % 777);
      ASSERT_TRUE((*conn)->Write(std::span(up).subspan(at, n)).has_value());
      at += n;
    }
    EXPECT_TRUE((*conn)->CloseWrite().has_value());
  });
  const auto got_down = ReadAll(**conn);
  writer.get();
  const auto got_up = server.get();
  EXPECT_TRUE(got_up == up) << "server got " << got_up.size() << " bytes";
  EXPECT_TRUE(got_down == down) << "client got " << got_down.size() << " bytes";
  EXPECT_TRUE((*conn)->Close().has_value());
}

TEST_F(PairTest, TcpDialAndListenErrors) {
  auto refused = a_.net->Dial(kB, 81, seconds(5));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrConnRefused())) << refused.error().Text();
  EXPECT_EQ(refused.error().Text(), "dial tcp 10.9.0.2:81: connection refused");

  auto silent = a_.net->Dial(kNobody, 80, milliseconds(300));
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(Is(silent.error(), ErrTimeout())) << silent.error().Text();

  auto ln = b_.net->Listen(80);
  ASSERT_TRUE(ln.has_value()) << ln.error().Text();
  auto twice = b_.net->Listen(80);
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(Is(twice.error(), ErrAddrInUse())) << twice.error().Text();
  // The other stack's port space is its own address's.
  EXPECT_TRUE(a_.net->Listen(80).has_value());

  auto idle = (*ln)->Accept(milliseconds(50));
  ASSERT_FALSE(idle.has_value());
  EXPECT_TRUE(Is(idle.error(), ErrTimeout()));
  // A closed listener refuses, and its port can be listened on again.
  ASSERT_TRUE((*ln)->Close().has_value());
  auto after = a_.net->Dial(kB, 80, seconds(5));
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(Is(after.error(), ErrConnRefused())) << after.error().Text();
  EXPECT_TRUE(b_.net->Listen(80).has_value());
}

TEST_F(PairTest, TcpPeerCloseAndResetReachTheReader) {
  auto ln = b_.net->Listen(9000);
  ASSERT_TRUE(ln.has_value());
  auto conn = a_.net->Dial(kB, 9000, seconds(5));
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto peer = (*ln)->Accept(seconds(5));
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();

  const std::string msg = "last words";
  ASSERT_TRUE((*peer)
                  ->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()))
                  .has_value());
  ASSERT_TRUE((*peer)->Close().has_value());  // data first, then FIN
  std::array<uint8_t, 64> buf;
  auto n = (*conn)->Read(buf, seconds(5));
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), msg);
  auto eof = (*conn)->Read(buf, seconds(5));
  ASSERT_TRUE(eof.has_value()) << eof.error().Text();
  EXPECT_EQ(*eof, 0u);

  // Writing on after the peer has gone: the peer's stack answers with a reset.
  Result<void> w = Ok();
  for (int i = 0; i < 50 && w; ++i) {
    w = (*conn)->Write(buf);
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(Is(w.error(), ErrConnReset())) << w.error().Text();
  // A closed connection refuses further use.
  ASSERT_TRUE((*conn)->Close().has_value());
  auto closed = (*conn)->Read(buf, seconds(1));
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(Is(closed.error(), ErrClosed()));
}

TEST_F(PairTest, TcpToOwnAddress) {
  auto ln = a_.net->Listen(0);
  ASSERT_TRUE(ln.has_value()) << ln.error().Text();
  const uint16_t port = (*ln)->Addr().port;
  ASSERT_NE(port, 0);
  auto conn = a_.net->Dial(kA, port, seconds(5));
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto peer = (*ln)->Accept(seconds(5));
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();
  const auto data = Pattern(200000, 3);
  auto writer = std::async(std::launch::async, [&] {
    EXPECT_TRUE((*conn)->Write(data).has_value());
    EXPECT_TRUE((*conn)->CloseWrite().has_value());
  });
  EXPECT_TRUE(ReadAll(**peer) == data);
  writer.get();
}

TEST_F(PairTest, UdpEcho) {
  auto server = b_.net->ListenUdp(5353);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  auto client = a_.net->ListenUdp(0);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  const Ipv4AddrPort client_addr = (*client)->LocalAddr();
  EXPECT_EQ(client_addr.ip, kA);
  EXPECT_NE(client_addr.port, 0);

  auto twice = b_.net->ListenUdp(5353);
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(Is(twice.error(), ErrAddrInUse())) << twice.error().Text();

  const std::vector<std::string> msgs = {"hello", "", std::string(3000, 'f')};  // 3000: fragments
  for (const std::string& m : msgs) {
    SCOPED_TRACE(m.size());
    const std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    ASSERT_TRUE((*client)->SendTo(Ipv4AddrPort{kB, 5353}, out).has_value());
    std::vector<uint8_t> buf(4096);
    auto d = (*server)->ReceiveFrom(buf, seconds(5));
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    EXPECT_EQ(d->from, client_addr);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + d->size), m);
    ASSERT_TRUE((*server)->SendTo(d->from, std::span(buf).first(d->size)).has_value());
    auto back = (*client)->ReceiveFrom(buf, seconds(5));
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(back->from, (Ipv4AddrPort{kB, 5353}));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + back->size), m);
  }

  // A short buffer gets the datagram's head; nothing waiting gives a timeout.
  ASSERT_TRUE(
      (*client)->SendTo(Ipv4AddrPort{kB, 5353}, std::vector<uint8_t>{1, 2, 3, 4, 5}).has_value());
  std::array<uint8_t, 2> small;
  auto cut = (*server)->ReceiveFrom(small, seconds(5));
  ASSERT_TRUE(cut.has_value()) << cut.error().Text();
  EXPECT_EQ(cut->size, 2u);
  EXPECT_EQ(small[1], 2);
  auto none = (*server)->ReceiveFrom(small, milliseconds(50));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), ErrTimeout()));
}

// Closing a device wakes everything blocked on its stack, leaves the other stack alone, and
// makes every later call fail with ErrClosed.
TEST_F(PairTest, CloseWakesBlockedCalls) {
  auto ln = b_.net->Listen(7000);
  ASSERT_TRUE(ln.has_value());
  auto conn = a_.net->Dial(kB, 7000, seconds(5));
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto peer = (*ln)->Accept(seconds(5));  // accepted, never read: A's big write blocks
  ASSERT_TRUE(peer.has_value());
  auto sender = a_.net->Dial(kB, 7000, seconds(5));
  ASSERT_TRUE(sender.has_value());
  auto sink = (*ln)->Accept(seconds(5));  // never read either
  ASSERT_TRUE(sink.has_value());
  auto udp = a_.net->ListenUdp(0);
  ASSERT_TRUE(udp.has_value());
  EXPECT_EQ(a_.device->NextEvent(), wg::TunEvent::kUp);

  auto launch = [](auto fn) {
    return std::async(std::launch::async, [fn] { return ErrorOf(fn()); });
  };
  std::vector<std::future<Error>> on_a;
  on_a.push_back(launch([&] {
    std::array<uint8_t, 16> buf;
    return (*conn)->Read(buf);
  }));
  const auto big = Pattern(8 << 20, 4);
  on_a.push_back(launch([&] { return (*sender)->Write(big); }));
  on_a.push_back(launch([&] {
    std::array<uint8_t, 16> buf;
    return (*udp)->ReceiveFrom(buf);
  }));
  on_a.push_back(launch([&] { return a_.net->Ping(kNobody, seconds(60)); }));
  on_a.push_back(launch([&]() -> Result<void> {
    if (a_.device->NextEvent()) return Ok();
    return Fail(ErrClosed());
  }));
  auto accept_b = launch([&] { return (*ln)->Accept(); });

  std::this_thread::sleep_for(milliseconds(300));
  for (auto& f : on_a) ASSERT_EQ(f.wait_for(milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(a_.device->Close().has_value());
  for (auto& f : on_a) {
    ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
    const Error e = f.get();
    EXPECT_TRUE(Is(e, ErrClosed())) << e.Text();
  }
  EXPECT_EQ(accept_b.wait_for(milliseconds(100)), std::future_status::timeout);
  EXPECT_TRUE(b_.net->Ping(kB, seconds(5)).has_value());  // B still works (its own address)

  ASSERT_TRUE(b_.device->Close().has_value());
  ASSERT_EQ(accept_b.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(Is(accept_b.get(), ErrClosed()));

  std::array<uint8_t, 16> buf;
  std::span<uint8_t> one(buf);
  const std::vector<Error> later = {
      ErrorOf(a_.net->Dial(kB, 7000, seconds(1))),
      ErrorOf(a_.net->Listen(1)),
      ErrorOf(a_.net->ListenUdp(1)),
      ErrorOf(a_.net->Ping(kB, seconds(1))),
      ErrorOf((*conn)->Read(buf)),
      ErrorOf((*conn)->Write(buf)),
      ErrorOf((*udp)->SendTo(Ipv4AddrPort{kB, 1}, buf)),
      ErrorOf(b_.net->Listen(2)),
      ErrorOf(a_.device->Write(std::span(&one, 1), 0)),
  };
  for (const Error& e : later) EXPECT_TRUE(Is(e, ErrClosed())) << e.Text();
}

// Hostile or broken packets written into the device are dropped without harm: a table of
// hand-made malformations, then a few thousand random mutations of valid packets with their
// checksums repaired so that they reach the parsers behind the checksum checks.
TEST_F(PairTest, DropsMalformedPacketsAndKeepsWorking) {
  auto ln = b_.net->Listen(8080);
  ASSERT_TRUE(ln.has_value());
  auto udp = b_.net->ListenUdp(5353);
  ASSERT_TRUE(udp.has_value());

  auto with = [](std::vector<uint8_t> p, auto edit) {
    edit(p);
    return p;
  };
  const auto ping = EchoRequest(kA, kB, 1, 1, "payload");
  const auto syn = TcpSyn(kA, kB, 40000, 8080);
  const auto dgram = Udp(kA, kB, 40001, 5353, "datagram");
  const std::vector<std::vector<uint8_t>> table = {
      {},
      {0x45},
      std::vector<uint8_t>(ping.begin(), ping.begin() + 19),
      with(ping, [](auto& p) { p[0] = 0x60; }),  // IPv6 version
      with(ping, [](auto& p) { p[19] = 9; }),    // not our address
      with(ping,
           [](auto& p) {
             p[0] = 0x4f;
             FixIpChecksum(p);
           }),  // IHL past the end
      with(ping,
           [](auto& p) {
             p[0] = 0x44;
             FixIpChecksum(p);
           }),  // IHL below minimum
      with(ping,
           [](auto& p) {
             Put16(p, 2, 2000);
             FixIpChecksum(p);
           }),  // longer than sent
      with(ping,
           [](auto& p) {
             Put16(p, 2, 10);
             FixIpChecksum(p);
           }),                                     // shorter than header
      with(ping, [](auto& p) { p[10] ^= 0xff; }),  // IP checksum
      with(ping,
           [](auto& p) {
             p.resize(22);
             Put16(p, 2, 22);
             FixIpChecksum(p);
           }),  // ICMP cut
      with(syn,
           [](auto& p) {
             p.resize(30);
             Put16(p, 2, 30);
             FixIpChecksum(p);
           }),  // TCP cut
      with(syn,
           [](auto& p) {
             p[32] = 0xf2;
             FixL4Checksum(p);
           }),  // data offset 60
      with(syn,
           [](auto& p) {
             p[41] = 0xff;
             FixL4Checksum(p);
           }),  // option length past end
      with(syn,
           [](auto& p) {
             p[41] = 0;
             FixL4Checksum(p);
           }),  // zero option length
      with(dgram,
           [](auto& p) {
             Put16(p, 24, 900);
             FixL4Checksum(p);
           }),  // UDP length too big
      with(dgram,
           [](auto& p) {
             Put16(p, 24, 3);
             FixL4Checksum(p);
           }),  // UDP length too small
      with(dgram,
           [](auto& p) {
             Put16(p, 6, 0x2000);
             FixIpChecksum(p);
           }),  // a lone fragment
      with(dgram,
           [](auto& p) {
             Put16(p, 6, 0x3fff);
             FixIpChecksum(p);
           }),  // fragment past 64K
      with(ping,
           [](auto& p) {
             p[20] = 3;
             p[21] = 3;
             FixIpChecksum(p);
           }),  // unreachable, no body
  };
  for (const auto& p : table) WritePacket(*b_.device, p);

  std::mt19937 rng(12345);
  const std::vector<std::vector<uint8_t>> seeds = {ping, syn, dgram};
  for (int i = 0; i < 5000; ++i) {
    std::vector<uint8_t> p = seeds[rng() % seeds.size()];
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) p[rng() % p.size()] = static_cast<uint8_t>(rng());
    if (rng() % 4 == 0) p.resize(rng() % p.size());
    if (p.size() >= 20) {
      p[0] = static_cast<uint8_t>(0x40 | (p[0] & 0x0f));
      std::copy(kB.b.begin(), kB.b.end(), p.begin() + 16);
      if (rng() % 2 == 0) FixL4Checksum(p);
      if (rng() % 8 != 0) FixIpChecksum(p);
    }
    WritePacket(*b_.device, p);
  }

  // Still answering, connecting and carrying data. A fresh listener: mutated SYNs with forged
  // sources leave half-open connections that fill the fuzzed one's backlog until they time
  // out, as a SYN flood would.
  // The flood may still fill the queues between the stacks, which drop beyond their length as
  // a link would, so an early echo can be lost: a few tries, as a user's ping would make.
  auto rtt = a_.net->Ping(kB, seconds(2));
  for (int tries = 1; !rtt.has_value() && tries < 5; ++tries) rtt = a_.net->Ping(kB, seconds(2));
  ASSERT_TRUE(rtt.has_value()) << rtt.error().Text();
  auto fresh = b_.net->Listen(8081);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  auto conn = a_.net->Dial(kB, 8081, seconds(5));
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto accepted = (*fresh)->Accept(seconds(5));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Text();
  std::unique_ptr<TcpConn> peer = std::move(*accepted);
  const auto data = Pattern(100000, 5);
  ASSERT_TRUE((*conn)->Write(data).has_value());
  ASSERT_TRUE((*conn)->CloseWrite().has_value());
  EXPECT_TRUE(ReadAll(*peer) == data);
}

}  // namespace
}  // namespace qv::netstack
