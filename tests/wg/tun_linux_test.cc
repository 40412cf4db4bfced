// Needs root: the whole test runs in a network namespace of its own, so the interfaces it
// creates never touch the host's. Without root it fails; it never skips.
#include "wg/tun_linux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wg/checksum.h"

namespace qv::wg {
namespace {

// Moves the test process (its main thread, and so every thread it starts) into a fresh
// network namespace once.
void EnterPrivateNetns() {
  static std::once_flag once;
  static int err = 0;
  std::call_once(once, [] {
    if (::unshare(CLONE_NEWNET) != 0) err = errno;
  });
  ASSERT_EQ(err, 0) << "unshare(CLONE_NEWNET): " << std::strerror(err)
                    << ": this test needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN)";
}

void SetAddr(const std::string& ifname, const char* addr, const char* mask) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  for (auto [req, text] : {std::pair{SIOCSIFADDR, addr}, std::pair{SIOCSIFNETMASK, mask}}) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &sin->sin_addr);
    EXPECT_EQ(::ioctl(s, req, &ifr), 0) << std::strerror(errno);
  }
  ::close(s);
}

short IfFlags(const std::string& ifname) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  ::ioctl(s, SIOCGIFFLAGS, &ifr);
  ::close(s);
  return ifr.ifr_flags;
}

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4/UDP packet (UDP checksum 0, which IPv4 allows) after `offset` bytes of headroom.
std::vector<uint8_t> UdpPacket(size_t offset, const char* src, uint16_t sport, const char* dst,
                               uint16_t dport, const std::string& payload) {
  std::vector<uint8_t> b(offset + 28 + payload.size(), 0xEE);
  uint8_t* ip = b.data() + offset;
  size_t total = 28 + payload.size();
  std::memset(ip, 0, 28);
  ip[0] = 0x45;
  ip[2] = uint8_t(total >> 8);
  ip[3] = uint8_t(total);
  ip[8] = 64;
  ip[9] = IPPROTO_UDP;
  ::inet_pton(AF_INET, src, ip + 12);
  ::inet_pton(AF_INET, dst, ip + 16);
  uint16_t c = Checksum(ip, 20);
  ip[10] = uint8_t(c >> 8);
  ip[11] = uint8_t(c);
  uint8_t* udp = ip + 20;
  udp[0] = uint8_t(sport >> 8);
  udp[1] = uint8_t(sport);
  udp[2] = uint8_t(dport >> 8);
  udp[3] = uint8_t(dport);
  udp[4] = uint8_t((8 + payload.size()) >> 8);
  udp[5] = uint8_t(8 + payload.size());
  std::copy(payload.begin(), payload.end(), udp + 8);
  return b;
}

// Whether a TCP packet's IPv4 header and TCP checksums are right.
bool TcpChecksumsOk(const uint8_t* ip, size_t len) {
  size_t ihl = size_t{ip[0] & 0x0Fu} * 4;
  if (ChecksumFold(ChecksumAdd({ip, ihl}, 0)) != 0xFFFF) return false;
  uint64_t sum = ChecksumAdd({ip + 12, 8}, 0) + 6 + (len - ihl);
  return ChecksumFold(ChecksumAdd({ip + ihl, len - ihl}, sum)) == 0xFFFF;
}

// A TCP/IPv4 packet with an MSS option when mss != 0.
std::vector<uint8_t> TcpPacket(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                               uint32_t seq, uint32_t ack, uint8_t flags, uint16_t mss,
                               const std::string& payload = "") {
  size_t tcp_len = mss != 0 ? 24 : 20;
  size_t total = 20 + tcp_len + payload.size();
  std::vector<uint8_t> b(total, 0);
  uint8_t* ip = b.data();
  ip[0] = 0x45;
  ip[2] = uint8_t(total >> 8);
  ip[3] = uint8_t(total);
  ip[8] = 64;
  ip[9] = IPPROTO_TCP;
  ::inet_pton(AF_INET, src, ip + 12);
  ::inet_pton(AF_INET, dst, ip + 16);
  uint8_t* t = ip + 20;
  t[0] = uint8_t(sport >> 8);
  t[1] = uint8_t(sport);
  t[2] = uint8_t(dport >> 8);
  t[3] = uint8_t(dport);
  for (int i = 0; i < 4; ++i) {
    t[4 + i] = uint8_t(seq >> (24 - 8 * i));
    t[8 + i] = uint8_t(ack >> (24 - 8 * i));
  }
  t[12] = uint8_t((tcp_len / 4) << 4);
  t[13] = flags;
  t[14] = 0xFF;
  t[15] = 0xFF;
  if (mss != 0) {
    t[20] = 2;
    t[21] = 4;
    t[22] = uint8_t(mss >> 8);
    t[23] = uint8_t(mss);
  }
  std::copy(payload.begin(), payload.end(), t + tcp_len);
  uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({ip, 20}, 0)));
  ip[10] = uint8_t(c >> 8);
  ip[11] = uint8_t(c);
  uint64_t sum = ChecksumAdd({ip + 12, 8}, 0) + 6 + (total - 20);
  c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({t, total - 20}, sum)));
  t[16] = uint8_t(c >> 8);
  t[17] = uint8_t(c);
  return b;
}

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

struct UdpSock {
  UdpSock(const char* addr, uint16_t port) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~UdpSock() { ::close(fd); }
  void SendTo(const char* addr, uint16_t port, const std::string& data) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    ASSERT_EQ(
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
        static_cast<ssize_t>(data.size()))
        << std::strerror(errno);
  }
  // The payload of the next datagram within 2 s, with its sender, or "" on timeout.
  std::string Recv(std::string* from = nullptr) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return "";
    char buf[2048];
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (from != nullptr) {
      char a[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &sa.sin_addr, a, sizeof a);
      *from = std::string(a) + ":" + std::to_string(ntohs(sa.sin_port));
    }
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }
  int fd;
  bool ok;
};

// Closes the device if the test has not finished in time, so a missing packet ends a blocked
// Read with a failure instead of hanging the test.
class Watchdog {
 public:
  explicit Watchdog(TunDevice& dev)
      : t_([this, &dev] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) {
            ADD_FAILURE() << "watchdog: test took longer than 10 s";
            (void)dev.Close();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    t_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread t_;
};

constexpr size_t kOffset = 32;

// Reads until an IPv4/UDP packet to dport arrives (the kernel also sends IPv6 chatter through
// a new interface); returns its payloads in the order read, at most `want` of them.
std::vector<std::string> ReadUdpTo(TunDevice& dev, uint16_t dport, size_t want, size_t batch = 8) {
  std::vector<std::string> out;
  std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(kOffset + 1500));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(batch);
  while (out.size() < want) {
    auto n = dev.Read(bufs, sizes, kOffset);
    if (!n) {
      ADD_FAILURE() << "read: " << n.error().Text();
      break;
    }
    EXPECT_GE(*n, 1u);
    for (size_t i = 0; i < *n; ++i) {
      const uint8_t* ip = storage[i].data() + kOffset;
      if (sizes[i] < 28 || (ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP) continue;
      if (((ip[22] << 8) | ip[23]) != dport) continue;
      out.emplace_back(reinterpret_cast<const char*>(ip + 28), sizes[i] - 28);
    }
  }
  return out;
}

class LinuxTunTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(EnterPrivateNetns()); }

  // What most tests start from: a device called name, watched, with address local/24.
  void Open(const char* name, int mtu, const char* local) {
    auto made = LinuxTun::Create(name, mtu);
    ASSERT_TRUE(made) << made.error().Text();
    dev_ = std::move(*made);
    watchdog_ = std::make_unique<Watchdog>(*dev_);
    ASSERT_NO_FATAL_FAILURE(SetAddr(name, local, "255.255.255.0"));
  }

  std::unique_ptr<LinuxTun> dev_;
  std::unique_ptr<Watchdog> watchdog_;  // declared after dev_, so it stops before dev_ goes
};

TEST_F(LinuxTunTest, ComesUpWithItsMtuAndCarriesPacketsBothWays) {
  auto made = LinuxTun::Create("qvtun0", 1280);
  ASSERT_TRUE(made) << made.error().Text();
  auto& dev = **made;
  Watchdog watchdog(dev);
  EXPECT_EQ(dev.Name().value_or(""), "qvtun0");
  EXPECT_EQ(dev.Mtu().value_or(0), 1280);
  EXPECT_EQ(dev.NextEvent(), TunEvent::kUp);
  EXPECT_NE(IfFlags("qvtun0") & IFF_UP, 0);
  EXPECT_GT(dev.BatchSize(), 1u);
  ASSERT_NO_FATAL_FAILURE(SetAddr("qvtun0", "10.77.0.1", "255.255.255.0"));

  // Out of the host: datagrams routed to the interface come out of Read as IP packets,
  // several per Read when they are already queued.
  UdpSock local("10.77.0.1", 4000);
  ASSERT_TRUE(local.ok);
  for (const char* m : {"one", "two", "three"}) local.SendTo("10.77.0.2", 5000, m);
  EXPECT_EQ(ReadUdpTo(dev, 5000, 3), (std::vector<std::string>{"one", "two", "three"}));

  // Into the host: packets written after the headroom reach the socket, all of a batch.
  std::vector<std::vector<uint8_t>> in;
  for (const char* m : {"alpha", "beta"}) {
    in.push_back(UdpPacket(kOffset, "10.77.0.2", 6000, "10.77.0.1", 4000, m));
  }
  std::vector<std::span<uint8_t>> spans(in.begin(), in.end());
  auto wrote = dev.Write(spans, kOffset);
  ASSERT_TRUE(wrote) << wrote.error().Text();
  EXPECT_EQ(*wrote, 2u);
  std::string from;
  EXPECT_EQ(local.Recv(&from), "alpha");
  EXPECT_EQ(from, "10.77.0.2:6000");
  EXPECT_EQ(local.Recv(), "beta");
}

TEST_F(LinuxTunTest, DropsPacketsCutToTheBuffer) {
  ASSERT_NO_FATAL_FAILURE(Open("qvtun1", 1280, "10.77.1.1"));
  auto& dev = *dev_;
  UdpSock local("10.77.1.1", 4000);
  local.SendTo("10.77.1.2", 5000, std::string(600, 'x'));
  local.SendTo("10.77.1.2", 5000, "small");
  // Room for 100 bytes: the 628-byte packet comes out cut and must not be handed on.
  std::vector<uint8_t> storage(kOffset + 100);
  std::span<uint8_t> one[] = {storage};
  size_t size = 0;
  for (;;) {
    auto n = dev.Read(one, std::span<size_t>(&size, 1), kOffset);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_EQ(*n, 1u);
    const uint8_t* ip = storage.data() + kOffset;
    if ((ip[0] >> 4) != 4) continue;
    ASSERT_EQ(size, 33u) << "a cut packet was returned";
    break;
  }
}

// With offload, only the front of each packet is read into the caller's buffer; a plain packet
// longer than that must still come out whole, with its checksum completed over all of it.
TEST_F(LinuxTunTest, LongPlainPacketsComeOutWholeWithOffload) {
  ASSERT_NO_FATAL_FAILURE(Open("qvtun7", 9000, "10.77.7.1"));
  auto& dev = *dev_;
  UdpSock local("10.77.7.1", 4000);
  ASSERT_TRUE(local.ok);
  std::string payload(7000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  local.SendTo("10.77.7.2", 5000, payload);

  std::vector<std::vector<uint8_t>> storage(4, std::vector<uint8_t>(kOffset + 9000));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(storage.size());
  for (bool found = false; !found;) {
    auto n = dev.Read(bufs, sizes, kOffset);
    ASSERT_TRUE(n) << n.error().Text();
    for (size_t i = 0; i < *n && !found; ++i) {
      const uint8_t* ip = storage[i].data() + kOffset;
      if (sizes[i] < 28 || (ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP) continue;
      if (((ip[22] << 8) | ip[23]) != 5000) continue;
      found = true;
      ASSERT_EQ(sizes[i], 28 + payload.size());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(ip + 28), payload.size()), payload);
      const size_t udp_len = sizes[i] - 20;
      uint64_t sum = ChecksumAdd({ip + 12, 8}, 0) + IPPROTO_UDP + udp_len;
      EXPECT_EQ(ChecksumFold(ChecksumAdd({ip + 20, udp_len}, sum)), 0xFFFF);
    }
  }
}

TEST_F(LinuxTunTest, CloseWakesReaderEndsEventsAndRemovesTheInterface) {
  auto made = LinuxTun::Create("qvtun2", 1400);
  ASSERT_TRUE(made) << made.error().Text();
  auto& dev = **made;
  ASSERT_NE(::if_nametoindex("qvtun2"), 0u);
  EXPECT_EQ(dev.NextEvent(), TunEvent::kUp);

  Result<size_t> read = size_t{0};
  std::optional<TunEvent> event = TunEvent::kUp;
  std::thread reader([&] {
    std::vector<uint8_t> b(2000);
    std::span<uint8_t> one[] = {b};
    size_t size = 0;
    // IPv6 chatter may arrive first; only the end of the stream matters here.
    do {
      read = dev.Read(one, std::span<size_t>(&size, 1), 0);
    } while (read);
  });
  std::thread events([&] { event = dev.NextEvent(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(dev.Close());
  reader.join();
  events.join();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrClosed()));
  EXPECT_EQ(event, std::nullopt);
  EXPECT_EQ(::if_nametoindex("qvtun2"), 0u) << "interface still there after Close";

  ASSERT_TRUE(dev.Close());  // idempotent
  std::vector<uint8_t> pkt = UdpPacket(0, "10.0.0.1", 1, "10.0.0.2", 2, "x");
  std::span<uint8_t> one[] = {pkt};
  auto w = dev.Write(one, 0);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrClosed()));
  EXPECT_FALSE(dev.Mtu());
}

TEST_F(LinuxTunTest, RefusesBadNamesMtusAndABusyName) {
  struct Case {
    std::string name;
    int mtu;
    const char* want;
  };
  const Case cases[] = {
      {"", 1280, "1 to 15 bytes"},         {"qv-name-is-too-long", 1280, "1 to 15 bytes"},
      {"qv/slash", 1280, "1 to 15 bytes"}, {"qvtun3", 10, "out of range"},
      {"qvtun3", 70000, "out of range"},
  };
  for (const Case& c : cases) {
    auto r = LinuxTun::Create(c.name, c.mtu);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
  }
  auto first = LinuxTun::Create("qvtun4", 1280);
  ASSERT_TRUE(first) << first.error().Text();
  auto second = LinuxTun::Create("qvtun4", 1280);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find("create tun \"qvtun4\""), std::string::npos)
      << second.error().Text();
}

// The host's TCP, told that the interface segments and checksums for it, hands over large
// packets with partial checksums; what Read returns must be what TCP would have put on a wire.
TEST_F(LinuxTunTest, HostTcpThroughOffloadComesOutAsCheckedSegments) {
  ASSERT_NO_FATAL_FAILURE(Open("qvtun5", 1280, "10.77.5.1"));
  auto& dev = *dev_;

  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(c, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, "10.77.5.2", &to.sin_addr);
  // Non-blocking: it returns at once with EINPROGRESS while the SYN goes out.
  ASSERT_NE(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(errno, EINPROGRESS);

  // Plays the far end: answers the SYN with an MSS of 1200, then reads what the host sends.
  constexpr uint16_t kMss = 1200;
  std::vector<std::vector<uint8_t>> storage(LinuxTun::kBatchSize,
                                            std::vector<uint8_t>(kOffset + 1500));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(bufs.size());
  uint16_t cport = 0;
  uint32_t next_seq = 0;
  std::string want(60000, '\0');
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>('a' + (i * 7) % 26);
  std::string got;
  size_t segments = 0;
  while (got.size() < 10 * kMss) {
    auto n = dev.Read(bufs, sizes, kOffset);
    ASSERT_TRUE(n) << n.error().Text();
    for (size_t i = 0; i < *n; ++i) {
      const uint8_t* ip = storage[i].data() + kOffset;
      if (sizes[i] < 40 || (ip[0] >> 4) != 4 || ip[9] != IPPROTO_TCP) continue;
      ASSERT_TRUE(TcpChecksumsOk(ip, sizes[i])) << "segment " << segments;
      const uint8_t* t = ip + 20;
      size_t hl = static_cast<size_t>(t[12] >> 4) * 4;
      if (t[13] & 0x02) {  // SYN: answer it
        cport = static_cast<uint16_t>((t[0] << 8) | t[1]);
        next_seq = Be32(t + 4) + 1;
        auto synack = TcpPacket("10.77.5.2", 80, "10.77.5.1", cport, 5000, next_seq, 0x12, kMss);
        std::span<uint8_t> one[] = {synack};
        ASSERT_TRUE(dev.Write(one, 0));
        // Connected: everything written now leaves as one burst of the initial window.
        pollfd p{c, POLLOUT, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        ASSERT_EQ(::send(c, want.data(), want.size(), 0), static_cast<ssize_t>(want.size()));
        continue;
      }
      size_t payload = sizes[i] - 20 - hl;
      if (payload == 0) continue;
      ASSERT_LE(payload, kMss);
      ASSERT_EQ(((ip[2] << 8) | ip[3]), static_cast<int>(sizes[i])) << "IPv4 total length";
      uint32_t seq = Be32(t + 4);
      if (seq != next_seq) continue;  // a retransmission
      got.append(reinterpret_cast<const char*>(t + hl), payload);
      next_seq += static_cast<uint32_t>(payload);
      ++segments;
    }
  }
  EXPECT_EQ(got, want.substr(0, got.size()));
  EXPECT_GT(dev.OffloadedPackets(), 0u) << "the host's TCP sent no large packet";
  ::close(c);
}

// Segments of one flow written in one batch are joined and taken by the host's TCP as one
// packet; the receiving socket must see exactly the bytes sent, whatever was joined.
TEST_F(LinuxTunTest, JoinedSegmentsReachTheHostTcpIntact) {
  ASSERT_NO_FATAL_FAILURE(Open("qvtun6", 1280, "10.77.6.1"));
  auto& dev = *dev_;
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in la{};
  la.sin_family = AF_INET;
  la.sin_port = htons(8080);
  ::inet_pton(AF_INET, "10.77.6.1", &la.sin_addr);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  ASSERT_EQ(::listen(l, 1), 0);

  // The far end's side of the handshake, by hand.
  auto syn = TcpPacket("10.77.6.2", 5555, "10.77.6.1", 8080, 1000, 0, 0x02, 1200);
  std::span<uint8_t> one[] = {syn};
  ASSERT_TRUE(dev.Write(one, 0));
  std::vector<uint8_t> rb(1500);
  std::span<uint8_t> rspan[] = {rb};
  size_t rsize = 0;
  uint32_t server_seq = 0;
  for (;;) {
    auto n = dev.Read(rspan, std::span<size_t>(&rsize, 1), 0);
    ASSERT_TRUE(n) << n.error().Text();
    if ((rb[0] >> 4) == 4 && rb[9] == IPPROTO_TCP && (rb[33] & 0x12) == 0x12) {
      server_seq = Be32(rb.data() + 24) + 1;
      break;
    }
  }
  auto ack = TcpPacket("10.77.6.2", 5555, "10.77.6.1", 8080, 1001, server_seq, 0x10, 0);
  one[0] = ack;
  ASSERT_TRUE(dev.Write(one, 0));
  int a = ::accept(l, nullptr, nullptr);
  ASSERT_GE(a, 0);

  // One batch: a run of 10 full segments, a short one that ends it, a pushed run of 3, a
  // segment out of order (a gap) that the host must hold back, the one that fills it, and a
  // last run.
  std::string data(20 * 1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + (i * 13) % 26);
  struct Seg {
    size_t from, len;
    uint8_t flags;
  };
  const Seg segs[] = {
      {0, 1000, 0x10},     {1000, 1000, 0x10},  {2000, 1000, 0x10},  {3000, 1000, 0x10},
      {4000, 1000, 0x10},  {5000, 1000, 0x10},  {6000, 1000, 0x10},  {7000, 1000, 0x10},
      {8000, 1000, 0x10},  {9000, 1000, 0x10},  {10000, 500, 0x10},  {10500, 1000, 0x10},
      {11500, 1000, 0x10}, {12500, 1000, 0x18}, {14500, 1000, 0x10}, {13500, 1000, 0x10}};
  std::vector<std::vector<uint8_t>> pkts;
  for (const Seg& g : segs) {
    std::string chunk = data.substr(g.from, g.len);
    pkts.push_back(TcpPacket("10.77.6.2", 5555, "10.77.6.1", 8080,
                             1001 + static_cast<uint32_t>(g.from), server_seq, g.flags, 0, chunk));
  }
  for (size_t from = 14500 + 1000; from < data.size(); from += 1000) {  // a last run
    pkts.push_back(TcpPacket("10.77.6.2", 5555, "10.77.6.1", 8080,
                             1001 + static_cast<uint32_t>(from), server_seq, 0x10, 0,
                             data.substr(from, 1000)));
  }
  std::vector<std::vector<uint8_t>> framed;
  for (auto& p : pkts) {  // with headroom, as the engine writes them
    std::vector<uint8_t> f(kOffset + p.size(), 0xEE);
    std::copy(p.begin(), p.end(), f.begin() + kOffset);
    framed.push_back(std::move(f));
  }
  std::vector<std::span<uint8_t>> spans(framed.begin(), framed.end());
  auto w = dev.Write(spans, kOffset);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(*w, spans.size());
  EXPECT_GT(dev.CoalescedPackets(), 0u);

  std::string got;
  while (got.size() < data.size()) {
    pollfd p{a, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1) << "host received only " << got.size() << " bytes";
    char buf[65536];
    ssize_t n = ::recv(a, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, data);
  ::close(a);
  ::close(l);
}

}  // namespace
}  // namespace qv::wg
