#include "cmd/devserver.h"

#include <chrono>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "cmd/flags.h"
#include "devserver/coordinator.h"
#include "devserver/relay.h"

namespace qv::cmd {

namespace {

// Whole seconds for -node-timeout, read as the flag always has been: leading white space and a
// sign may come before the digits, and "-0" is zero.
std::optional<int> ParseSeconds(std::string_view s) {
  while (!s.empty() && std::string_view(" \t\n\v\f\r").find(s.front()) != std::string_view::npos) {
    s.remove_prefix(1);
  }
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto v = ParseDecimal<int>(s);
  if (!v || (negative && *v != 0)) return std::nullopt;
  return v;
}

struct DevserverFlags {
  std::string listen, relay_listen, relay_addr, range, state;
  std::vector<std::string> auth_keys;
  std::string node_timeout;
};

Result<void> Serve(std::span<const std::string> args, std::ostream& err, const Context& ctx) {
  FlagSet fs("quorvane-devserver", err);
  DevserverFlags f;
  fs.String("listen", &f.listen, "127.0.0.1:8080", "coordinator HTTP listen address");
  fs.String("relay-listen", &f.relay_listen, "127.0.0.1:7000", "relay UDP listen address");
  fs.String("relay-addr", &f.relay_addr, "",
            "relay address handed to clients (default: the relay's listen address)");
  fs.StringList("auth-key", &f.auth_keys, "auth key to accept (repeat for several; required)");
  fs.String("range", &f.range, "10.7.0.0/24", "IPv4 range to assign addresses from");
  fs.String("state", &f.state, "", "file that keeps registered nodes across restarts");
  fs.String("node-timeout", &f.node_timeout, "30",
            "seconds of silence after which a node leaves the others' maps (0: never)");
  auto rest = fs.Parse(args);
  if (!rest) return Fail(rest.error());
  if (!rest->empty()) return Fail("unexpected argument " + Quote(rest->front()));

  auto listen = Ipv4AddrPort::Parse(f.listen);
  if (!listen) return Fail("invalid -listen " + Quote(f.listen) + ": want a.b.c.d:port");
  auto relay_listen = Ipv4AddrPort::Parse(f.relay_listen);
  if (!relay_listen) {
    return Fail("invalid -relay-listen " + Quote(f.relay_listen) + ": want a.b.c.d:port");
  }
  if (f.auth_keys.empty()) return Fail("at least one -auth-key is required");
  for (const auto& k : f.auth_keys) {
    if (k.size() < devserver::kMinAuthKeyLen) {
      return Fail("an -auth-key must have at least " + std::to_string(devserver::kMinAuthKeyLen) +
                  " characters");
    }
  }
  auto timeout_s = ParseSeconds(f.node_timeout);
  if (!timeout_s) {
    return Fail("invalid -node-timeout " + Quote(f.node_timeout) + ": want whole seconds");
  }

  Logger log(stderr);
  devserver::CoordinatorConfig cfg;
  cfg.auth_keys = f.auth_keys;
  cfg.range = f.range;
  cfg.state_path = f.state;
  cfg.node_timeout = std::chrono::seconds(*timeout_s);

  // The relay binds first, so that a port of 0 can be handed out as the port it got.
  std::unique_ptr<devserver::Coordinator> coordinator;
  devserver::Coordinator* directory = nullptr;
  // The relay asks the coordinator for tokens; the coordinator needs the relay's address. The
  // forwarding directory breaks the cycle until the coordinator exists.
  struct Forward final : devserver::NodeDirectory {
    devserver::Coordinator** target;
    std::optional<std::string> RelayToken(const frame::NodeId& id) const override {
      return *target ? (*target)->RelayToken(id) : std::nullopt;
    }
  } forward;
  forward.target = &directory;
  auto relay = devserver::Relay::Listen(*relay_listen, forward);
  if (!relay) return Wrap("relay", relay.error());
  cfg.relay = f.relay_addr.empty() ? (*relay)->Addr().ToString() : f.relay_addr;

  auto made = devserver::Coordinator::New(cfg);
  if (!made) return Fail(made.error());
  coordinator = std::move(*made);
  directory = coordinator.get();

  auto http = devserver::ServeCoordinator(*coordinator, *listen);
  if (!http) return Wrap("coordinator", http.error());
  if (auto r = (*relay)->Run(); !r) return Wrap("relay", r.error());
  log.Log("coordinator on " + (*http)->Url() + ", relay on " + (*relay)->Addr().ToString() +
          " (handed out as " + cfg.relay + "), range " + (f.range.empty() ? "none" : f.range));

  ctx.Wait();
  log.Log("stopping");
  auto [sctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
  (void)(*http)->Shutdown(sctx);
  cancel();
  (*relay)->Close();
  return Ok();
}

}  // namespace

int DevserverMain(std::span<const std::string> args, std::ostream& err, const Context& ctx) {
  auto r = Serve(args.subspan(args.empty() ? 0 : 1), err, ctx);
  if (!r) {
    err << r.error().Text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace qv::cmd
