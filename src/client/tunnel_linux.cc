#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "client/tunnel.h"
#include "wg/tun_linux.h"

extern char** environ;

namespace qv::client {

namespace {

// `ip` from the system folders only, never from the search path.
const char* IpCommand() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "/usr/sbin/ip";
}

struct CommandResult {
  std::optional<Error> err;  // failed to start, or "exit status N"
  std::string output;        // standard output and standard error together
};

// Runs program with its arguments passed one by one (no shell) and waits for it.
CommandResult Run(const char* program, const std::vector<std::string>& args) {
  CommandResult r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.err = ErrnoError("pipe", errno);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    r.err = ErrnoError(std::string("exec ") + program, rc);
    return r;
  }
  std::array<char, 4096> buf{};
  for (;;) {
    ssize_t n = read(fds[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.output.append(buf.data(), static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    r.err = Error("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    r.err = Error(std::string("signal: ") + strsignal(WTERMSIG(status)));
  }
  return r;
}

std::string TrimSpace(const std::string& s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// `ip` says "File exists" for an address or route that is already there.
bool Tolerated(const std::string& output) {
  return alreadyExists(output) || output.find("File exists") != std::string::npos;
}

// The node's address as a host address and a route for the whole range through the adapter.
// Both texts come from the coordinator: they reach the command line only once they parse, and
// each as an argument of its own.
Result<void> configureLinux(const std::string& name, const std::string& ip,
                            const std::string& cidr) {
  auto addr = Ipv4::Parse(ip);
  if (!addr) return Fail("set address on " + name + ": invalid address " + Quote(ip));
  auto range = Ipv4Prefix::Parse(cidr);
  if (!range) return Fail("add route " + cidr + ": invalid range " + Quote(cidr));
  const uint32_t mask = range->bits == 0 ? 0 : ~uint32_t{0} << (32 - range->bits);
  const Ipv4Prefix net{Ipv4::FromU32(range->addr.ToU32() & mask), range->bits};

  auto set = Run(IpCommand(), {"address", "add", addr->ToString() + "/32", "dev", name});
  if (set.err && !Tolerated(set.output)) {
    return Fail("set address on " + name + ": " + set.err->text() + ": " + TrimSpace(set.output) +
                " (run the client as root)");
  }
  auto route = Run(IpCommand(), {"route", "add", net.ToString(), "dev", name});
  if (route.err && !Tolerated(route.output)) {
    return Fail("add route " + cidr + ": " + route.err->text() + ": " + TrimSpace(route.output));
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<wg::TunDevice>> bringUpTUN(const std::string& ip, const std::string& cidr,
                                                  int mtu) {
  auto tun = wg::LinuxTun::Create(kAdapterName, mtu);
  if (!tun) {
    return Fail("create QuorVane adapter: " + tun.error().text() +
                "\nRun the client as root (it needs CAP_NET_ADMIN), or use --netstack");
  }
  std::unique_ptr<wg::TunDevice> dev = std::move(*tun);
  auto name = dev->Name();
  if (!name) {
    (void)dev->Close();
    return std::unexpected(name.error());
  }
  if (auto r = configureLinux(*name, ip, cidr); !r) {
    (void)dev->Close();  // takes the interface, its address and its route away
    return std::unexpected(r.error());
  }
  return dev;
}

}  // namespace qv::client
