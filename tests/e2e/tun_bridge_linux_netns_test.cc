// The TUN bridge helper in a network namespace of this test's own (root needed; fails
// without): the test plays the wintun.dll stand-in's side of the bridge over loopback and the
// kernel plays the rest of the host.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/ipv4.h"
#include "base/process.h"
#include "base/udp.h"
#include "testutil/eventually.h"
#include "testutil/udp_collector.h"

namespace qv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr char kName[] = "qvbridge0";

std::string Ip(const std::vector<std::string>& args) {
  return RunProcess("/usr/sbin/ip", args).output;
}

// The helper, with its first line of output (where it listens) read back.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv{const_cast<char*>(QV_TUN_BRIDGE)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    // Kept open while the helper runs: it may print more, and a closed pipe would end it.
    out_ = fdopen(out[0], "r");
    char line[128] = {};
    if (out_ != nullptr && fgets(line, sizeof line, out_) != nullptr) first_line_ = line;
  }
  ~Helper() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) fclose(out_);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  std::optional<Ipv4AddrPort> Listening() const {
    const std::string prefix = "listening on ";
    if (!first_line_.starts_with(prefix)) return std::nullopt;
    std::string rest = first_line_.substr(prefix.size());
    while (!rest.empty() && rest.back() == '\n') rest.pop_back();
    return Ipv4AddrPort::Parse(rest);
  }

  // SIGTERM, then its exit status within a few seconds (-1 if it did not exit).
  int Stop() {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  FILE* out_ = nullptr;
  std::string first_line_;
};

// An IPv4/UDP packet with a correct header checksum and UDP checksum 0, which IPv4 allows.
std::vector<uint8_t> UdpPacket(const Ipv4AddrPort& src, const Ipv4AddrPort& dst,
                               const std::string& payload) {
  const size_t total = 28 + payload.size();
  std::vector<uint8_t> p(total, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  std::copy(src.ip.b.begin(), src.ip.b.end(), p.begin() + 12);
  std::copy(dst.ip.b.begin(), dst.ip.b.end(), p.begin() + 16);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  p[20] = static_cast<uint8_t>(src.port >> 8);
  p[21] = static_cast<uint8_t>(src.port);
  p[22] = static_cast<uint8_t>(dst.port >> 8);
  p[23] = static_cast<uint8_t>(dst.port);
  p[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
  p[25] = static_cast<uint8_t>(8 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

class TunBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(geteuid(), 0u) << "needs root to make a network namespace";
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET) failed";
    Ip({"link", "set", "lo", "up"});
  }
};

TEST_F(TunBridgeTest, CarriesPacketsBothWaysAndLeavesOnSigterm) {
  Helper helper({"--name", kName, "--listen", "127.0.0.1:0", "--address", "10.7.0.2/32", "--route",
                 "10.7.0.9/24"});
  auto bridge = helper.Listening();
  ASSERT_TRUE(bridge.has_value()) << "the helper did not say where it listens";
  EXPECT_THAT(Ip({"-o", "-4", "address", "show", "dev", kName}), HasSubstr("inet 10.7.0.2/32"));
  EXPECT_THAT(Ip({"route", "show", "dev", kName}), HasSubstr("10.7.0.0/24"));

  // The stand-in's side announces itself, then the kernel's packets into the TUN reach it.
  testutil::UdpCollector stand_in;
  stand_in.SendTo({}, *bridge);
  auto host = UdpSocket::Open(*Ipv4AddrPort::Parse("10.7.0.2:0"));
  ASSERT_TRUE(host.has_value()) << host.error().Text();
  const Ipv4AddrPort mesh_peer = *Ipv4AddrPort::Parse("10.7.0.5:9000");
  const std::string ping = "ping through the tun";
  std::vector<uint8_t> seen;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        // Resent until it shows: the helper may learn our address just after a packet.
        (void)(*host)->SendTo({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()},
                              mesh_peer);
        auto d = stand_in.Next(100ms);
        // The kernel may send its own packets (IPv6 solicitations) through the TUN as well.
        if (d && d->data.size() == 28 + ping.size() && (d->data[0] >> 4) == 4) seen = d->data;
        return !seen.empty();
      },
      5s));
  EXPECT_EQ(std::vector<uint8_t>(seen.begin() + 12, seen.begin() + 20),
            std::vector<uint8_t>({10, 7, 0, 2, 10, 7, 0, 5}));
  EXPECT_EQ(std::string(seen.begin() + 28, seen.end()), ping);

  // A datagram from the stand-in's side is a packet the kernel delivers.
  const Ipv4AddrPort to = *(*host)->LocalAddr();
  const timeval limit{5, 0};  // a lost packet fails the test instead of hanging it
  setsockopt(static_cast<int>((*host)->NativeHandle()), SOL_SOCKET, SO_RCVTIMEO, &limit,
             sizeof limit);
  stand_in.SendTo(UdpPacket(mesh_peer, to, "pong"), *bridge);
  std::vector<uint8_t> buf(100);
  Ipv4AddrPort from;
  auto n = (*host)->RecvFrom(buf, from);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), "pong");
  EXPECT_EQ(from, mesh_peer);

  EXPECT_EQ(helper.Stop(), 0);
  EXPECT_THAT(Ip({"-o", "link", "show"}), Not(HasSubstr(kName)));
}

// What the netsh stand-in passes on is applied as it comes; a line that is not exactly an
// address or a route with a prefix is ignored, so no text can add to the `ip` command.
TEST_F(TunBridgeTest, AppliesAddressAndRouteFromControlLines) {
  Helper helper({"--name", kName, "--listen", "127.0.0.1:0", "--control", "127.0.0.1:17399"});
  ASSERT_TRUE(helper.Listening().has_value());
  auto sock = UdpSocket::Open(*Ipv4AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(sock.has_value()) << sock.error().Text();
  const Ipv4AddrPort control = *Ipv4AddrPort::Parse("127.0.0.1:17399");
  for (const std::string line : {"route 10.9.1.0/24 dev lo", "address 10.7.0.5", "link set lo down",
                                 "address 10.7.0.5/32", "route 10.9.0.0/24"}) {
    ASSERT_TRUE((*sock)->SendTo(
        std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()), control));
  }
  EXPECT_TRUE(testutil::Eventually([] {
    return Ip({"route", "show", "dev", kName}).find("10.9.0.0/24") != std::string::npos;
  }));
  EXPECT_THAT(Ip({"-o", "-4", "address", "show", "dev", kName}), HasSubstr("inet 10.7.0.5/32"));
  EXPECT_THAT(Ip({"route", "show"}), Not(HasSubstr("10.9.1.0")));
  EXPECT_THAT(Ip({"-o", "link", "show", "lo"}), HasSubstr("UP"));
  EXPECT_EQ(helper.Stop(), 0);
}

TEST_F(TunBridgeTest, RefusesWhatItMustNotUse) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--listen", "198.18.0.1:5000"},
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--route", "10.7.0.0/24 dev lo"}}) {
    Helper helper(args);
    EXPECT_FALSE(helper.Listening().has_value());
    EXPECT_EQ(helper.Stop(), 2);
  }
}

}  // namespace
}  // namespace qv
