#include "client/agent.h"

#include <chrono>
#include <utility>

#include "base/encoding.h"
#include "base/strings.h"
#include "client/api.h"
#include "client/bind.h"
#include "client/keys.h"
#include "client/tunnel.h"
#include "wg/device.h"

namespace qv::client {

namespace {

// Runs a clean-up action when the scope ends, whichever way it ends.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// Overwrites a text that held a secret before its storage is released.
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// The coordinator client of the real run.
class APIAdapter final : public CoordinatorAPI {
 public:
  explicit APIAdapter(const std::string& server_url) : api_(NewAPI(server_url)) {}
  Result<control::RegisterResponse> Register(const Context& ctx, const std::string& auth_key,
                                             const std::string& public_key,
                                             const std::string& hostname) override {
    return api_->Register(ctx, auth_key, public_key, hostname);
  }
  Result<control::NetmapResponse> Netmap(const Context& ctx, const std::string& node_id,
                                         const std::string& token) override {
    return api_->Netmap(ctx, node_id, token);
  }
  Result<void> Endpoints(const Context& ctx, const std::string& node_id, const std::string& token,
                         const std::string& public_ep,
                         const std::vector<std::string>& local) override {
    return api_->Endpoints(ctx, node_id, token, public_ep, local);
  }

 private:
  std::unique_ptr<APIClient> api_;
};

// The transport bind's path operations, for synchronisation.
class BindPaths final : public PathBind {
 public:
  explicit BindPaths(std::shared_ptr<Bind> b) : b_(std::move(b)) {}
  void SendSession() override { b_->SendSession(); }
  void SendStun() override { b_->SendStun(); }
  std::string Observed() override { return b_->Observed(); }
  int LocalPort() override { return b_->LocalPort(); }
  void SetCandidates(const std::string& node_id,
                     const std::vector<Ipv4AddrPort>& candidates) override {
    b_->SetCandidates(node_id, candidates);
  }
  std::pair<std::string, std::string> Path(const std::string& node_id) override {
    return b_->Path(node_id);
  }
  void ProbeAll() override { b_->ProbeAll(); }

 private:
  std::shared_ptr<Bind> b_;
};

// The WireGuard engine of the real run.
class DeviceEngine final : public Engine {
 public:
  DeviceEngine(std::unique_ptr<wg::TunDevice> tun, std::shared_ptr<wg::Bind> bind, bool verbose)
      : dev_(wg::Device::Create(std::move(tun), std::move(bind),
                                wg::DeviceLogger::Stdout(verbose))) {}
  Result<void> IpcSet(std::string_view text) override { return dev_->IpcSet(text); }
  Result<void> Up() override { return dev_->Up(); }
  void Close() override { dev_->Close(); }

 private:
  std::unique_ptr<wg::Device> dev_;
};

void FillDefaults(Environment& env) {
  if (!env.new_api) {
    env.new_api = [](const std::string& url) { return std::make_unique<APIAdapter>(url); };
  }
  if (!env.hostname) env.hostname = SystemHostname;
  if (!env.resolve_relay) env.resolve_relay = ResolveUDP4;
  if (!env.new_bind) {
    env.new_bind = [](const frame::NodeID& id, const std::string& token,
                      const Ipv4AddrPort& relay) {
      auto b = std::make_shared<Bind>(id, token, relay);
      return AgentBind{b, std::make_shared<BindPaths>(b)};
    };
  }
  if (!env.new_engine) {
    env.new_engine = [](std::unique_ptr<wg::TunDevice> tun, std::shared_ptr<wg::Bind> bind,
                        bool verbose) -> std::unique_ptr<Engine> {
      return std::make_unique<DeviceEngine>(std::move(tun), std::move(bind), verbose);
    };
  }
  if (!env.local_endpoints) env.local_endpoints = LocalEndpoints;
}

}  // namespace

Result<Ipv4AddrPort> ResolveUDP4(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return Fail("address " + hostport + ": missing port in address");
  const std::string host = hostport.substr(0, colon);
  const std::string port = hostport.substr(colon + 1);
  const auto parsed = ParseDecimal<uint16_t>(port);
  if (!parsed || port.size() > 5) return Fail("address " + hostport + ": invalid port");
  const uint16_t p = *parsed;
  if (auto ip = Ipv4::Parse(host)) return Ipv4AddrPort{*ip, p};
  auto ip = LookupIPv4(host);
  if (!ip) return std::unexpected(ip.error());
  return Ipv4AddrPort{*ip, p};
}

Agent::Agent(Options opt) : Agent(std::move(opt), Environment{}) {}

Agent::Agent(Options opt, Environment env) : opt_(std::move(opt)), env_(std::move(env)) {
  if (opt_.config_path.empty()) opt_.config_path = DefaultConfigPath();
  FillDefaults(env_);
  if (env_.log == nullptr) {
    own_log_ = std::make_unique<Logger>(stderr);
    log_ = own_log_.get();
  } else {
    log_ = env_.log;
  }
  ready_future_ = ready_.get_future().share();
}

Agent::~Agent() = default;

void Agent::Log(const std::string& msg) { log_->Log(msg); }

client::Status Agent::Status() const {
  client::Status s;
  std::shared_ptr<const std::vector<PeerStatus>> peers;
  {
    std::lock_guard lock(mu_);
    s = status_;
    peers = peers_;
  }
  if (peers) s.peers = *peers;
  return s;
}

void Agent::Stop() {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
}

std::shared_ptr<netstack::Net> Agent::Net() const {
  std::lock_guard lock(mu_);
  return net_;
}

Result<control::RegisterResponse> Agent::RegisterLoop(const Context& ctx, CoordinatorAPI& api,
                                                      const FileConfig& cfg,
                                                      const std::string& public_b64) {
  for (;;) {
    auto reg = api.Register(ctx, cfg.auth_key, public_b64, cfg.hostname);
    if (reg) return reg;
    if (Permanent(reg.error())) return reg;
    if (ctx.Done()) return std::unexpected(*ctx.Err());
    Log("waiting for server: " + reg.error().Text());
    if (ctx.WaitFor(env_.timing.retry)) return std::unexpected(*ctx.Err());
  }
}

std::unique_ptr<ControlServer> Agent::ServeControl() {
  ControlHandlers h;
  h.status = [this] { return Status(); };
  h.stop = [this] { Stop(); };
  h.log = [this](const std::string& m) { Log(m); };
  return ControlServer::Start(opt_.config_path, std::move(h), env_.timing.header_limit);
}

Result<void> Agent::Run(const Context& parent) {
  // 1. The run's own token: the caller's interrupt and stop() both end it.
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(mu_);
    cancel_ = cancel;
  }
  ScopeExit cancel_on_exit([cancel = cancel] { cancel(); });

  // 2. State and keys, with the command line's server and auth key merged in.
  auto loaded = LoadKeys(KeyOptions{opt_.config_path, opt_.server_url, opt_.auth_key});
  if (!loaded) return std::unexpected(loaded.error());
  FileConfig cfg = std::move(loaded->cfg);
  const KeyPair& keys = loaded->keys;

  // 3. The name to register under.
  for (const std::string& h : {opt_.hostname, cfg.hostname, env_.hostname(), std::string("node")}) {
    if (!h.empty()) {
      cfg.hostname = h;
      break;
    }
  }

  // 4, 5. Register at every start; only a permanent refusal or the token ends
  // the retries.
  std::unique_ptr<CoordinatorAPI> api = env_.new_api(cfg.server_url);
  auto reg = RegisterLoop(ctx, *api, cfg, keys.PublicB64());
  if (!reg) return std::unexpected(reg.error());

  // 6. Keep what the coordinator assigned.
  cfg.node_id = reg->node_id;
  cfg.token = reg->token;
  cfg.address = reg->address;
  cfg.cidr = reg->cidr;
  if (auto r = SaveConfig(opt_.config_path, cfg); !r) return r;

  // 7. The status record from now on.
  {
    std::lock_guard lock(mu_);
    status_ = client::Status{};
    status_.running = true;
    status_.hostname = cfg.hostname;
    status_.address = reg->address;
    status_.cidr = reg->cidr;
    status_.relay = reg->relay;
    peers_.reset();
  }

  // 8. The relay's name is resolved once, here.
  auto relay = env_.resolve_relay(reg->relay);
  if (!relay) return Wrap("relay address " + reg->relay, relay.error());

  // 9, 10. The bind; the engine opens it when it comes up.
  auto id = frame::ParseID(reg->node_id);
  if (!id) return std::unexpected(id.error());
  AgentBind bind = env_.new_bind(*id, reg->token, *relay);

  // 11. The tunnel device.
  auto tun =
      env_.open_tun ? env_.open_tun(reg->address, reg->cidr) : OpenTUN(reg->address, reg->cidr);
  if (!tun) return std::unexpected(tun.error());

  // 12. From here the engine owns the tunnel device and the bind.
  std::unique_ptr<Engine> engine = env_.new_engine(std::move(*tun), bind.wg, opt_.verbose);
  ScopeExit close_engine([&engine] { engine->Close(); });

  // 13, 14.
  {
    // The key's text is wiped from every buffer that held it.
    std::string text;
    text.reserve(128);
    text = "private_key=";
    std::string hex = keys.PrivateHex();
    text += hex;
    text += "\n";
    Wipe(hex);
    auto r = engine->IpcSet(text);
    Wipe(text);
    if (!r) return Wrap("set private key", r.error());
  }
  if (auto r = engine->Up(); !r) return Wrap("bring tunnel up", r.error());

  // 15.
  auto mesh = Ipv4Prefix::Parse(reg->cidr);
  if (!mesh) return Fail("invalid CIDR " + Quote(reg->cidr));

  // 16. Without an endpoint the agent still runs; serveControl has said why.
  std::unique_ptr<ControlServer> control = ServeControl();
  ScopeExit stop_control([&] {
    if (!control) return;
    control->Shutdown(env_.timing.control_shutdown);
    RemoveControl(opt_.config_path);
  });

  // 17.
  Log("up " + reg->address + " in " + reg->cidr + ", relay " + reg->relay);

  // 18, 19. Synchronise at once, then on every tick.
  AppliedSet known;
  bool ready_given = false;
  auto sync_once = [&] {
    if (auto r = Sync(ctx, *api, cfg, *bind.path, *engine, *mesh, known); !r) {
      Log("sync: " + r.error().Text());
    } else if (!ready_given) {
      ready_given = true;
      ready_.set_value();
    }
  };
  sync_once();

  // 20. The ticker: ticks fall on a fixed grid; one that falls due during a
  // synchronisation is taken as soon as it ends, and any further ones are
  // dropped, not queued.
  const auto period =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(env_.timing.tick);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (next > now) {
      if (ctx.WaitFor(next - now)) break;
    } else if (ctx.Done()) {
      break;
    }
    sync_once();
    next += period;
    now = std::chrono::steady_clock::now();
    if (next <= now) next += ((now - next) / period) * period;
  }
  Log("stopped");
  return Ok();
}

}  // namespace qv::client
