/*
 * Runs the client's up, status and down commands and turns their outcome into an exit code.
 * ClientMain picks the command by its first word and passes on the rest; the command parses its
 * flags and asks ControlUp about the agent belonging to that config path. up goes on only when no
 * agent is there, then blocks until its own agent's run ends, while status and down send a request
 * to the running one. Failures come back as a Result, which ClientMain prints.
 */
#include "cmd/client.h"

#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "client/control_client.h"
#include "client/outside_text.h"
#include "client/state_file.h"
#include "client/status.h"
#include "cmd/flags.h"
#include "cmd/interrupt.h"

namespace qv::cmd {

const char kClientUsage[] =
    "Quorvane client\n"
    "\n"
    "  quorvane-client up --server http://HOST:8080 --auth-key KEY\n"
    "  quorvane-client status\n"
    "  quorvane-client down\n"
    "\n"
    "The server assigns this computer an address from the range created "
    "there.\n"
    "Leave \"up\" running. Use status and down from another terminal.\n"
    "\n"
    "  --config PATH   client state (default "
    "%ProgramData%\\QuorVane\\client.json)\n"
    "  --hostname NAME name shown to other computers\n"
    "  --netstack      userspace stack, for a test without a Windows adapter\n"
    "  --verbose       WireGuard logs\n";

// Shared by status and down, which take no other flag. The path is how they find the agent, so it
// must be the one up was given.
Result<std::string> ConfigFlag(std::span<const std::string> args, std::ostream& err) {
  FlagSet fs("client", err);
  std::string config;
  fs.String("config", &config, client::DefaultConfigPath(), "config file");
  if (auto r = fs.Parse(args); !r) return Fail(r.error());
  return config;
}

Result<void> Up(std::span<const std::string> args, ClientEnv& env) {
  FlagSet fs("up", env.err);
  client::Options opt;
  fs.String("server", &opt.server_url, "", "coordinator URL");
  fs.String("auth-key", &opt.auth_key, "", "server auth key");
  fs.String("hostname", &opt.hostname, "", "name shown to other clients");
  fs.String("config", &opt.config_path, client::DefaultConfigPath(), "config file");
  fs.Bool("netstack", &opt.netstack, false, "userspace TCP/IP stack");
  fs.Bool("verbose", &opt.verbose, false, "verbose tunnel logs");
  if (auto r = fs.Parse(args); !r) return Fail(r.error());

  // Asked before anything starts, so that a second agent is not run on the same config. An agent
  // that does not answer also stops the command, since it may still be there.
  auto st = client::ControlUp(opt.config_path);
  if (!st) return Fail(st.error());
  if (st->agent == client::ControlState::Agent::kRunning) {
    return Fail("already running (" + client::Printable(st->url) + ")");
  }
  if (st->agent == client::ControlState::Agent::kNotAnswering) {
    return Fail(client::NotAnswering(st->url));
  }

  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<void> result;
  {
    // An interrupt cancels ctx, which asks the run to end instead of killing the process. The
    // agent is destroyed before this subscription, so an interrupt during its cleanup is still
    // caught here.
    InterruptSubscription interrupt(cancel);
    // A runner set in env takes the place of the real agent, with the same options and context.
    if (env.run_agent) {
      result = env.run_agent(opt, ctx);
    } else {
      client::Agent agent(opt);
      result = agent.Run(ctx);
    }
  }
  // Reached after a run that ended by itself too, so whatever still waits on ctx is released.
  cancel();
  return result;
}

Result<void> StatusCommand(std::span<const std::string> args, ClientEnv& env) {
  auto config = ConfigFlag(args, env.err);
  if (!config) return Fail(config.error());
  auto st = client::ControlUp(*config);
  if (!st) return Fail(st.error());
  if (st->agent == client::ControlState::Agent::kNotAnswering) {
    return Fail(client::NotAnswering(st->url));
  }
  // Without an agent there is nothing to show, so status fails with exit code 1, where down
  // succeeds.
  if (st->agent != client::ControlState::Agent::kRunning) return Fail(client::ErrNotRunning());
  auto record = client::RequestStatus(*config, *st);
  if (!record) return Fail(record.error());
  const client::Status& s = *record;

  // Host names and addresses come from the coordinator and the other members.
  auto p = [](const std::string& text) { return client::Printable(text); };
  // The text is put together first and written in one go. Parts that may be empty, the public
  // endpoint and a peer's endpoint, are left out rather than shown as bare labels.
  std::string text =
      "address: " + p(s.address) + "\nrange: " + p(s.cidr) + "\nrelay: " + p(s.relay) + "\n";
  if (!s.public_endpoint.empty()) text += "public: " + p(s.public_endpoint) + "\n";
  if (s.peers.empty()) text += "peers: none\n";
  for (const auto& peer : s.peers) {
    text += "peer " + p(peer.hostname) + "  " + p(peer.address) + "  " + p(peer.path);
    if (!peer.endpoint.empty()) text += "  " + p(peer.endpoint);
    text += "\n";
  }
  env.out << text;
  return Ok();
}

Result<void> Down(std::span<const std::string> args, ClientEnv& env) {
  auto config = ConfigFlag(args, env.err);
  if (!config) return Fail(config.error());
  auto st = client::ControlUp(*config);
  if (!st) return Fail(st.error());
  if (st->agent == client::ControlState::Agent::kNotAnswering) {
    return Fail(client::NotAnswering(st->url));
  }
  // What down is to bring about already holds, so this is a success with exit code 0, and running
  // down twice does no harm.
  if (st->agent != client::ControlState::Agent::kRunning) {
    env.out << "Quorvane is not running\n";
    return Ok();
  }
  auto answer = client::RequestShutdown(*config, *st);
  if (!answer) return Fail(answer.error());
  // The agent's answer is text from another process, so it is made printable like the rest.
  env.out << client::Printable(*answer) << "\n";
  return Ok();
}

int ClientMain(std::span<const std::string> args, ClientEnv& env) {
  // args[0] is the program, so a command needs at least two entries; this also keeps args[1] and
  // subspan(2) in range. With exactly two, rest is empty. Exit code 2 means wrong usage, 1 a
  // command that failed.
  if (args.size() < 2) {
    env.err << kClientUsage;
    return 2;
  }
  const std::string& word = args[1];
  auto rest = args.subspan(2);
  Result<void> r;
  if (word == "up") {
    r = Up(rest, env);
  } else if (word == "status") {
    r = StatusCommand(rest, env);
  } else if (word == "down") {
    r = Down(rest, env);
  } else {
    env.err << kClientUsage;
    return 2;
  }
  if (!r) {
    // A copy, so that the hint about rights can be wrapped around it while the original error
    // stays as its cause.
    Error e = r.error();
    // The state folder and the control file are for SYSTEM and Administrators only, so a
    // refused access to them means a console without those rights, not a broken install; with
    // those rights it means something else, which the error says itself.
    if (e.Is(ErrAccessDenied()) && !ProcessIsAdministrator()) {
      e = Error::Wrap(word + " needs an elevated console (Run as administrator)", e);
    }
    // The error may quote what a server or the agent sent.
    env.err << client::Printable(e.Text()) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace qv::cmd
