#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "client/agent.h"
#include "cmd/service.h"

namespace qv::cmd {

Result<void> SendNotify(const std::string& socket_path, std::string_view state) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Only an absolute path or an abstract name: a relative one would depend on the folder the
  // client happens to run in.
  if (socket_path.size() < 2 || socket_path.size() > sizeof sa.sun_path ||
      (socket_path[0] != '/' && socket_path[0] != '@')) {
    return Fail("notify socket " + socket_path + ": not an absolute path or abstract name");
  }
  std::memcpy(sa.sun_path, socket_path.data(), socket_path.size());
  if (sa.sun_path[0] == '@') sa.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("notify socket: ") + std::strerror(errno));
  const ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&sa), len);
  const int err = errno;
  ::close(fd);
  if (n < 0) return Fail("notify " + socket_path + ": " + std::strerror(err));
  return Ok();
}

int ServiceOrClientMain(std::span<const std::string> args, ClientEnv& env) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0' || args.size() < 2 || args[1] != "up") {
    return ClientMain(args, env);
  }
  // systemd waits for READY=1 before it counts the unit as started, so ordering a unit after
  // this one means "after status answers"; STOPPING=1 tells it the stop has begun.
  env.run_agent = [path = std::string(socket)](const client::Options& opt,
                                               const Context& ctx) -> Result<void> {
    Logger log(stderr);
    auto notify = [&](std::string_view state) {
      if (auto r = SendNotify(path, state); !r) log.Log(r.error().Text());
    };
    client::Environment e;
    e.log = &log;
    e.serving = [&] { notify("READY=1"); };
    e.stopping = [&] { notify("STOPPING=1"); };
    client::Agent agent(opt, std::move(e));
    return agent.Run(ctx);
  };
  return ClientMain(args, env);
}

}  // namespace qv::cmd
