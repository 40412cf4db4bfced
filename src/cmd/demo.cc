#include "cmd/demo.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "client/agent.h"
#include "client/state_file.h"
#include "cmd/flags.h"
#include "netstack/netstack.h"

namespace qv::cmd {

namespace {

Result<void> Demo(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                  const Context& parent) {
  FlagSet fs("quorvane-demo", err);
  client::Options opt;
  opt.netstack = true;
  fs.String("server", &opt.server_url, "", "coordinator URL");
  fs.String("auth-key", &opt.auth_key, "", "server auth key");
  fs.String("hostname", &opt.hostname, "", "name shown to other clients");
  fs.String("config", &opt.config_path, client::DefaultConfigPath(), "config file");
  if (auto r = fs.Parse(args); !r) return Fail(r.error());

  client::Agent agent(opt);
  auto [ctx, cancel] = WithCancel(parent);
  Result<void> result;
  std::thread run([&] {
    result = agent.Run(ctx);
    cancel();  // the agent stopped (down, or a failed start): stop pinging too
  });

  // Pings start after the first successful synchronisation, when the peers are configured.
  auto ready = agent.Ready();
  while (!ctx.Done() &&
         ready.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
  }
  uint64_t seq = 0;
  while (!ctx.Done()) {
    auto net = agent.Net();
    for (const auto& p : agent.Status().peers) {
      auto addr = Ipv4::Parse(p.address);
      if (!net || !addr) continue;
      auto rtt = net->Ping(*addr, std::chrono::seconds(1));
      char line[256];
      if (rtt) {
        double ms = std::chrono::duration<double, std::milli>(*rtt).count();
        std::snprintf(line, sizeof line, "ping %s (%s) over %s: seq %llu time %.2f ms\n",
                      p.hostname.c_str(), p.address.c_str(), p.path.c_str(),
                      static_cast<unsigned long long>(seq), ms);
      } else {
        std::snprintf(line, sizeof line, "ping %s (%s) over %s: seq %llu %s\n", p.hostname.c_str(),
                      p.address.c_str(), p.path.c_str(), static_cast<unsigned long long>(seq),
                      rtt.error().c_str());
      }
      out << line << std::flush;
    }
    ++seq;
    ctx.WaitFor(std::chrono::seconds(1));
  }
  run.join();
  return result;
}

}  // namespace

int DemoMain(std::span<const std::string> args, std::ostream& out, std::ostream& err,
             const Context& ctx) {
  auto r = Demo(args.subspan(args.empty() ? 0 : 1), out, err, ctx);
  if (!r) {
    err << r.error().Text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace qv::cmd
