// A running agent while a local user holds every ephemeral port, in a network namespace of this
// test's own (root needed; fails without) with a narrow port range, so that taking every port
// is quick and harms nothing else. With no port left to connect from, `status`, `down` and `up`
// cannot reach the agent; that proves nothing about the agent, so its control file must stay,
// no second agent may start on its state, and `status` must answer once the ports are free.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/process.h"
#include "base/udp.h"
#include "client/control_client.h"
#include "client/control_file.h"
#include "cmd/client.h"
#include "devserver/coordinator.h"
#include "testutil/eventually.h"
#include "testutil/temp_dir.h"

extern char** environ;

namespace qv::cmd {
namespace {

using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr uint16_t kFirstPort = 40000;
constexpr uint16_t kLastPort = 40019;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A TCP connect to 127.0.0.1:port from a fresh socket: 0, with the socket added to keep, or
// the errno it failed with.
int ConnectFrom(uint16_t port, std::vector<int>& keep) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in sa = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  keep.push_back(fd);
  return 0;
}

// What one run of the entry point printed and returned, with how many agents `up` started.
struct Outcome {
  int code;
  std::string out, err;
  int agents;
};

Outcome RunClient(const std::string& command, const std::string& config) {
  std::ostringstream out, err;
  int agents = 0;
  ClientEnv env{out, err, [&agents](const client::Options&, const Context&) -> Result<void> {
                  ++agents;
                  return Ok();
                }};
  const std::vector<std::string> args = {"quorvane-client", command, "--config", config};
  int code = ClientMain(args, env);
  return {code, out.str(), err.str(), agents};
}

TEST(ClientPortsNetnsTest, AnAgentBehindExhaustedPortsIsNotAnsweringNotGone) {
  ASSERT_EQ(geteuid(), 0u) << "needs root to make a network namespace";
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET) failed";
  ProcessResult lo = RunProcess("/usr/sbin/ip", {"link", "set", "lo", "up"});
  ASSERT_EQ(lo.exit_code, 0) << lo.output;
  {
    // The namespace's own range; the root namespace's stays as it is.
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << kFirstPort << " " << kLastPort << "\n";
    range.close();
    ASSERT_TRUE(range.good());
  }

  // A coordinator on loopback and a relay address that nothing answers on: enough for the agent
  // to come up in --netstack mode and serve its control endpoint.
  auto relay = UdpSocket::Open(*Ipv4AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(relay.has_value());
  devserver::CoordinatorConfig cfg;
  const std::string key = "exhausted-ports-auth-key-0123456789";
  cfg.auth_keys = {key};
  cfg.range = "10.63.0.0/24";
  cfg.relay = (*relay)->LocalAddr()->ToString();
  auto coordinator = devserver::Coordinator::New(cfg);
  ASSERT_TRUE(coordinator.has_value()) << coordinator.error().Text();
  auto http = devserver::ServeCoordinator(**coordinator, *Ipv4AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(http.has_value()) << http.error().Text();

  testutil::TempDir tmp;
  const std::string config = tmp.Join("state/client.json");
  const std::string log = tmp.Join("agent.log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {QV_CLIENT_EXE,  "up",         "--server",
                                   (*http)->Url(), "--auth-key", key,
                                   "--config",     config,       "--netstack"};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, QV_CLIENT_EXE, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap{pid};
  auto agent_log = [&log] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto st = client::ControlUp(config);
        return st && st->agent == client::ControlState::Agent::kRunning;
      },
      20s, 50ms))
      << agent_log();
  auto ctl = client::ReadControlUrl(config);
  ASSERT_TRUE(ctl.has_value());
  auto url = ParseHttpUrl(ctl->url);
  ASSERT_TRUE(url.has_value());

  // What any local user may do: bind every free port of the range, then connect to the agent's
  // port from the ports still shared with other connections until none is left.
  std::vector<int> held;
  struct Release {
    std::vector<int>& fds;
    void Now() {
      for (int fd : fds) ::close(fd);
      fds.clear();
    }
    ~Release() { Now(); }
  } release{held};
  for (uint32_t port = kFirstPort; port <= kLastPort; ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa = Loopback(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      held.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  int err = 0;
  for (int i = 0; i < 64 && err == 0; ++i) err = ConnectFrom(url->port, held);
  ASSERT_EQ(err, EADDRNOTAVAIL) << "the ports were not all taken, so the test would prove nothing";

  const std::string busy = "Quorvane is not answering at " + ctl->url + "\n";
  for (const std::string command : {"status", "down", "up"}) {
    SCOPED_TRACE(command);
    Outcome o = RunClient(command, config);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, busy);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.agents, 0);
    EXPECT_TRUE(std::filesystem::exists(client::ControlPath(config)));
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the agent ended\n" << agent_log();

  // Once the ports are free again the same agent answers.
  release.Now();
  Outcome status{};
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        status = RunClient("status", config);
        return status.code == 0;
      },
      10s, 100ms))
      << status.err;
  EXPECT_THAT(status.out, StartsWith("address: 10.63.0."));
  Outcome down = RunClient("down", config);
  EXPECT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(down.out, "stopping\n");
  int wstatus = 0;
  EXPECT_TRUE(
      testutil::Eventually([&] { return ::waitpid(pid, &wstatus, WNOHANG) == pid; }, 20s, 50ms));
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << agent_log();
  EXPECT_FALSE(std::filesystem::exists(client::ControlPath(config)));
}

}  // namespace
}  // namespace qv::cmd
