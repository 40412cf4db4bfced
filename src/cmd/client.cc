#include "cmd/client.h"

#include <chrono>
#include <vector>

#include "base/files.h"
#include "base/http_client.h"
#include "base/strings.h"
#include "client/control_file.h"
#include "client/control_proof.h"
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

namespace {

constexpr auto kProbeTimeout = std::chrono::milliseconds(500);
constexpr auto kStatusTimeout = std::chrono::seconds(3);
constexpr size_t kShutdownReplyLimit = 256;
// A status record with ten thousand peers is about a megabyte.
constexpr size_t kStatusReplyLimit = 64u << 20;

const Error& ErrNotRunning() {
  static const Error kErr = Error::Sentinel("Quorvane is not running");
  return kErr;
}

// The message when the control port neither refuses nor answers: an agent may be running but
// too busy to answer, so nothing is removed and nothing is started.
Error NotAnswering(const std::string& url) {
  return Error("Quorvane is not answering at " + client::Printable(url));
}

// A client for the loopback control URL: never through a proxy, which would see the secret.
HttpClient ControlHttp(std::chrono::milliseconds timeout) {
  return HttpClient(HttpClient::Options{.timeout = timeout, .no_proxy = true});
}

HttpClientRequest ControlRequest(const std::string& method, const std::string& url,
                                 const std::string& secret) {
  HttpClientRequest req;
  req.method = method;
  req.url = url;
  if (!secret.empty()) req.headers.push_back({"Authorization", "Bearer " + secret});
  return req;
}

}  // namespace

Result<std::string> ConfigFlag(std::span<const std::string> args, std::ostream& err) {
  FlagSet fs("client", err);
  std::string config;
  fs.String("config", &config, client::DefaultConfigPath(), "config file");
  if (auto r = fs.Parse(args); !r) return std::unexpected(r.error());
  return config;
}

Result<ControlState> ControlUp(const std::string& config_path) {
  ControlState st;
  auto ctl = client::ReadControlURL(config_path);
  if (!ctl) {
    const Error& e = ctl.error();
    if (e.Is(ErrAccessDenied()) || e.Is(ErrNotOwnerOnly())) return Fail(e);
    return st;
  }
  st.url = ctl->url;
  st.secret = ctl->secret;
  auto challenge = client::NewChallenge();
  if (!challenge) return Wrap("control challenge", challenge.error());

  // Asked without the secret: whatever answers must show that it knows it first.
  HttpClientRequest req = ControlRequest("GET", st.url + "/status", "");
  req.headers.push_back({std::string(client::kChallengeHeader), *challenge});
  auto resp = ControlHttp(kProbeTimeout).Do(Context::Background(), req, /*body_cap=*/0);
  if (resp) {
    auto proof = FindHeader(resp->headers, client::kProofHeader);
    if (proof && client::VerifyProof(st.secret, *challenge, *proof)) {
      st.agent = ControlState::Agent::kRunning;
      return st;
    }
    // Something else has the port now: the file is stale.
    client::ForgetControl(config_path);
    return st;
  }
  // Nothing listens, or the process that wrote the file is gone: stale too. Anything else (a
  // time-out above all) may be a live agent under load, whose file must stay.
  if (resp.error().Is(ErrCannotConnect()) || !client::ProcessMayBeAlive(ctl->pid)) {
    client::ForgetControl(config_path);
    return st;
  }
  st.agent = ControlState::Agent::kNotAnswering;
  return st;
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
  if (auto r = fs.Parse(args); !r) return std::unexpected(r.error());

  auto st = ControlUp(opt.config_path);
  if (!st) return Fail(st.error());
  if (st->agent == ControlState::Agent::kRunning) {
    return Fail("already running (" + client::Printable(st->url) + ")");
  }
  if (st->agent == ControlState::Agent::kNotAnswering) return Fail(NotAnswering(st->url));

  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<void> result;
  {
    InterruptSubscription interrupt(cancel);
    if (env.run_agent) {
      result = env.run_agent(opt, ctx);
    } else {
      client::Agent agent(opt);
      result = agent.Run(ctx);
    }
  }
  cancel();
  return result;
}

Result<void> StatusCommand(std::span<const std::string> args, ClientEnv& env) {
  auto config = ConfigFlag(args, env.err);
  if (!config) return std::unexpected(config.error());
  auto st = ControlUp(*config);
  if (!st) return Fail(st.error());
  if (st->agent == ControlState::Agent::kNotAnswering) return Fail(NotAnswering(st->url));
  if (st->agent != ControlState::Agent::kRunning) return Fail(ErrNotRunning());

  auto resp = ControlHttp(kStatusTimeout)
                  .Do(Context::Background(), ControlRequest("GET", st->url + "/status", st->secret),
                      kStatusReplyLimit);
  if (!resp) {
    if (!resp.error().Is(ErrCannotConnect())) return Fail(NotAnswering(st->url));
    client::ForgetControl(*config);
    return Fail(ErrNotRunning());
  }
  client::Status s;
  if (auto r = DecodeJson(resp->body, s); !r) return std::unexpected(r.error());

  // Host names and addresses come from the coordinator and the other members.
  auto p = [](const std::string& text) { return client::Printable(text); };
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
  if (!config) return std::unexpected(config.error());
  auto st = ControlUp(*config);
  if (!st) return Fail(st.error());
  if (st->agent == ControlState::Agent::kNotAnswering) return Fail(NotAnswering(st->url));
  if (st->agent != ControlState::Agent::kRunning) {
    env.out << "Quorvane is not running\n";
    return Ok();
  }
  HttpClientRequest req = ControlRequest("POST", st->url + "/shutdown", st->secret);
  req.headers.push_back({"Content-Type", "text/plain"});
  req.body = "";
  auto resp = ControlHttp(std::chrono::milliseconds(0))  // no overall limit
                  .Do(Context::Background(), req, kShutdownReplyLimit);
  if (!resp) {
    if (resp.error().Is(ErrCannotConnect())) client::ForgetControl(*config);
    return Wrap("shutdown", resp.error());
  }
  env.out << client::Printable(TrimSpace(resp->body)) << "\n";
  return Ok();
}

int ClientMain(std::span<const std::string> args, ClientEnv& env) {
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
    Error e = r.error();
    // The state folder and the control file are for SYSTEM and Administrators only, so a
    // refused access to them means a console without those rights, not a broken install.
    if (e.Is(ErrAccessDenied())) {
      e = Error::Wrap(word + " needs an elevated console (Run as administrator)", e);
    }
    // The error may quote what a server or the agent sent.
    env.err << client::Printable(e.Text()) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace qv::cmd
