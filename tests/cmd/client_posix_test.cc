#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/udp.h"
#include "client/control_client.h"
#include "client/control_file.h"
#include "client/control_server.h"
#include "cmd/client.h"
#include "devserver/coordinator.h"
#include "testutil/eventually.h"
#include "testutil/recording_server.h"
#include "testutil/temp_dir.h"

extern char** environ;

namespace qv::cmd {
namespace {

// Takes another user's identity for its lifetime when the test runs as root, whom no mode
// keeps out; restores root's afterwards.
class AsAnotherUser {
 public:
  AsAnotherUser() : switched_(::geteuid() == 0) {
    if (switched_) {
      EXPECT_EQ(::seteuid(65534), 0);
    }
  }
  ~AsAnotherUser() {
    if (switched_) {
      EXPECT_EQ(::seteuid(0), 0);
    }
  }
  AsAnotherUser(const AsAnotherUser&) = delete;
  AsAnotherUser& operator=(const AsAnotherUser&) = delete;

 private:
  bool switched_;
};

TEST(ClientPosixTest, AStateFolderThatRefusesAccessAsksForAnElevatedConsole) {
  testutil::TempDir tmp;
  const std::string folder = tmp.Join("state");
  const std::string config = folder + "/client.json";
  ASSERT_TRUE(MakeDirAll(folder).has_value());
  ASSERT_TRUE(client::WriteControl(config, "http://127.0.0.1:1", "x").has_value());
  // Mode 0700 keeps another user out; without root, the folder's owner shuts itself out.
  const bool root = ::geteuid() == 0;
  if (!root) {
    ASSERT_EQ(::chmod(folder.c_str(), 0), 0);
  }

  int agent_runs = 0;
  for (const std::string command : {"status", "down", "up"}) {
    SCOPED_TRACE(command);
    std::ostringstream out, err;
    ClientEnv env{out, err, [&](const client::Options&, const Context&) -> Result<void> {
                    ++agent_runs;
                    return Ok();
                  }};
    const std::vector<std::string> args = {"quorvane-client", command, "--config", config};
    int code;
    {
      AsAnotherUser other;
      code = ClientMain(args, env);
    }
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), command + " needs an elevated console (Run as administrator): open " +
                             client::ControlPath(config) + ": Permission denied\n");
  }
  EXPECT_EQ(agent_runs, 0);
  if (!root) {
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  }
  // The control file was left alone: the agent behind it may well be running.
  EXPECT_TRUE(ReadWholeFile(client::ControlPath(config)).has_value());
}

TEST(ClientPosixTest, TheControlUrlNeverGoesThroughAProxy) {
  // status and down send the control secret; a proxy named in the environment must see none
  // of it.
  testutil::TempDir tmp;
  const std::string config = tmp.Join("client.json");
  testutil::RecordingServer proxy;
  std::atomic<int> stops{0};
  client::ControlHandlers h;
  h.status = [] { return client::Status{true, "desk", "10.7.0.2", "10.7.0.0/24", "r:1", "", {}}; };
  h.stop = [&stops] { ++stops; };
  h.log = [](const std::string&) {};
  auto agent = client::ControlServer::Start(config, std::move(h), std::chrono::seconds(5));
  ASSERT_NE(agent, nullptr);
  ASSERT_EQ(::setenv("http_proxy", proxy.Url().c_str(), 1), 0);
  struct Unset {
    ~Unset() { ::unsetenv("http_proxy"); }
  } unset;
  ::unsetenv("no_proxy");

  for (const std::string command : {"status", "down"}) {
    SCOPED_TRACE(command);
    std::ostringstream out, err;
    ClientEnv env{out, err, nullptr};
    const std::vector<std::string> argv = {"quorvane-client", command, "--config", config};
    EXPECT_EQ(ClientMain(argv, env), 0) << err.str();
  }
  agent->Shutdown(std::chrono::seconds(2));
  EXPECT_EQ(stops.load(), 1);
  EXPECT_TRUE(proxy.Requests().empty());
}

// Waits up to limit for the child to end; kills it when it does not.
int WaitChild(pid_t pid, std::chrono::seconds limit) {
  int status = 0;
  if (testutil::Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit,
                           std::chrono::milliseconds(50))) {
    return status;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ADD_FAILURE() << "the agent did not end within " << limit.count() << " s";
  return status;
}

TEST(ClientPosixTest, AClosedLogPipeDoesNotKillTheAgentBeforeItsCleanUp) {
  // A coordinator on loopback and a relay address that nothing answers on: enough for the
  // agent to come up in --netstack mode and serve its control endpoint.
  auto relay = UdpSocket::Open(*Ipv4AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(relay.has_value());
  devserver::CoordinatorConfig cfg;
  const std::string key = "a-closed-log-pipe-auth-key-0123456789";
  cfg.auth_keys = {key};
  cfg.range = "10.62.0.0/24";
  cfg.relay = (*relay)->LocalAddr()->ToString();
  auto coordinator = devserver::Coordinator::New(cfg);
  ASSERT_TRUE(coordinator.has_value()) << coordinator.error().Text();
  auto http = devserver::ServeCoordinator(**coordinator, *Ipv4AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(http.has_value()) << http.error().Text();

  testutil::TempDir tmp;
  const std::string config = tmp.Join("state/client.json");
  // The agent's log goes into a pipe whose reader is already gone: its first line fails.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  // Whatever this test process does with SIGPIPE, the agent starts with the default action.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = {QV_CLIENT_EXE,  "up",         "--server",
                                   (*http)->Url(), "--auth-key", key,
                                   "--config",     config,       "--netstack"};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, QV_CLIENT_EXE, &actions, &attr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);

  // It logs its "up" line right after publishing the control file; it must still answer.
  const bool up = testutil::Eventually(
      [&] {
        auto st = client::ControlUp(config);
        return st && st->agent == client::ControlState::Agent::kRunning;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50));
  EXPECT_TRUE(up);
  std::ostringstream out, err;
  ClientEnv env{out, err, nullptr};
  const std::vector<std::string> down = {"quorvane-client", "down", "--config", config};
  EXPECT_EQ(ClientMain(down, env), 0) << err.str();
  if (up) {
    EXPECT_EQ(out.str(), "stopping\n");
  }

  const int status = WaitChild(pid, std::chrono::seconds(20));
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(client::ControlPath(config)));
}

}  // namespace
}  // namespace qv::cmd
