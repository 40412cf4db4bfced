#include "client/agent.h"

#include <chrono>
#include <utility>

#include "base/encoding.h"
#include "base/hostname.h"
#include "client/api.h"
#include "client/bind.h"
#include "client/control_file.h"
#include "client/keys.h"
#include "client/outside_text.h"
#include "client/tunnel.h"
#include "netstack/netstack.h"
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

// The WireGuard engine of the real run.
class DeviceEngine final : public Engine {
 public:
  DeviceEngine(std::unique_ptr<wg::TunDevice> tun, std::shared_ptr<wg::Bind> bind,
               wg::DeviceLogger log, std::function<void()> unknown_peer)
      : dev_(wg::Device::Create(std::move(tun), std::move(bind), std::move(log),
                                Options(std::move(unknown_peer)))) {}
  Result<void> IpcSet(std::string_view text) override { return dev_->IpcSet(text); }
  Result<void> Up() override { return dev_->Up(); }
  void Close() override { dev_->Close(); }
  std::vector<wg::PeerTraffic> Traffic() override { return dev_->Traffic(); }
  void RenewSessions(Clock::Duration unseen) override { dev_->RenewSessions(unseen); }

 private:
  static wg::DeviceOptions Options(std::function<void()> unknown_peer) {
    wg::DeviceOptions o;
    o.unknown_peer = std::move(unknown_peer);
    return o;
  }
  std::unique_ptr<wg::Device> dev_;
};

void FillDefaults(Environment& env) {
  if (!env.new_api) {
    env.new_api = [](const std::string& url) -> std::unique_ptr<CoordinatorApi> {
      return NewApi(url);
    };
  }
  if (!env.hostname) env.hostname = SystemHostname;
  if (!env.resolve_relay) env.resolve_relay = ResolveUdp4;
  if (!env.new_bind) {
    env.new_bind = [](const frame::NodeId& id, const std::string& token,
                      const Ipv4AddrPort& relay) {
      auto b = std::make_shared<Bind>(id, token, relay);
      return AgentBind{b, b};
    };
  }
  if (!env.new_engine) {
    env.new_engine = [log = env.engine_log](
                         std::unique_ptr<wg::TunDevice> tun, std::shared_ptr<wg::Bind> bind,
                         bool verbose,
                         std::function<void()> unknown_peer) -> std::unique_ptr<Engine> {
      return std::make_unique<DeviceEngine>(std::move(tun), std::move(bind),
                                            log ? log(verbose) : wg::DeviceLogger::Stdout(verbose),
                                            std::move(unknown_peer));
    };
  }
  if (!env.local_endpoints) env.local_endpoints = LocalEndpoints;
  if (!env.watch_network) env.watch_network = WatchNetwork;
  if (!env.watch_pauses) {
    env.watch_pauses = [timing = env.timing](std::function<void(const Pause&)> paused) {
      return WatchPauses(std::move(paused), timing.pause_look, timing.pause_least);
    };
  }
  if (env.clock == nullptr) env.clock = &SystemClock::Get();
  if (!env.wall_now) env.wall_now = [] { return std::chrono::system_clock::now(); };
}

}  // namespace

Agent::Agent(Options opt) : Agent(std::move(opt), Environment{}) {}

Agent::Agent(Options opt, Environment env)
    : opt_(std::move(opt)), env_((FillDefaults(env), std::move(env))), clock_(*env_.clock) {
  if (opt_.config_path.empty()) opt_.config_path = DefaultConfigPath();
  if (env_.log == nullptr) {
    own_log_ = std::make_unique<Logger>(stderr);
    log_ = own_log_.get();
  } else {
    log_ = env_.log;
  }
  ready_future_ = ready_.get_future().share();
}

Agent::~Agent() = default;

// Lines carry the coordinator's and the relay's text (addresses, error bodies): escaped here, so
// none of it reaches the log raw.
void Agent::Log(const std::string& msg) { log_->Log(Printable(msg)); }

client::Status Agent::Status() const {
  client::Status s;
  std::shared_ptr<const Syncer> syncer;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<PathBind> bind;
  {
    MutexLock lock(mu_);
    s = status_;
    syncer = syncer_;
    engine = engine_;
    bind = path_bind_;
  }
  if (syncer) {
    SyncStatus latest = syncer->Latest();
    s.public_endpoint = std::move(latest.public_endpoint);
    if (latest.peers) s.peers = *latest.peers;
    if (latest.last_success) s.last_sync = FormatStatusTime(*latest.last_success);
    s.sync_error = std::move(latest.error);
    // The figures are read now, not at the last synchronisation, so the ages are current.
    if (latest.links && engine && bind) {
      AddPeerHealth(s.peers, *latest.links, engine->Traffic(), *bind, env_.wall_now());
    }
  }
  return s;
}

void Agent::Stop() {
  CancelFunc cancel;
  {
    MutexLock lock(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
}

std::shared_ptr<netstack::Net> Agent::Net() const {
  MutexLock lock(mu_);
  return net_;
}

Result<Agent::Identity> Agent::LoadIdentity() {
  auto loaded = LoadKeys(KeyOptions{opt_.config_path, opt_.server_url, opt_.auth_key});
  if (!loaded) return Fail(loaded.error());
  if (!loaded->repaired.empty()) Log(loaded->repaired);
  Identity id{std::move(loaded->cfg), std::move(loaded->keys)};
  for (const std::string& h :
       {opt_.hostname, id.cfg.hostname, env_.hostname(), std::string("node")}) {
    if (!h.empty()) {
      id.cfg.hostname = h;
      break;
    }
  }
  return id;
}

Result<records::RegisterResponse> Agent::Register(const Context& ctx, CoordinatorApi& api,
                                                  Identity& id) {
  // Every start registers; only a permanent refusal or the token ends the retries.
  const std::string public_b64 = id.keys.PublicB64();
  Result<records::RegisterResponse> reg;
  for (;;) {
    reg = api.Register(ctx, id.cfg.auth_key, public_b64, id.cfg.hostname);
    if (reg || Permanent(reg.error())) break;
    if (ctx.Done()) return Fail(*ctx.Err());
    Log("waiting for server: " + reg.error().Text());
    if (clock_.WaitFor(ctx, env_.timing.retry)) return Fail(*ctx.Err());
  }
  if (!reg) return reg;

  id.cfg.node_id = reg->node_id;
  id.cfg.token = reg->token;
  id.cfg.address = reg->address;
  id.cfg.cidr = reg->cidr;
  if (auto r = SaveConfig(opt_.config_path, id.cfg); !r) return Fail(r.error());

  MutexLock lock(mu_);
  status_ = client::Status{};
  status_.running = true;
  status_.hostname = id.cfg.hostname;
  status_.address = reg->address;
  status_.cidr = reg->cidr;
  status_.relay = reg->relay;
  syncer_.reset();
  return reg;
}

Result<Agent::Assignment> Agent::Assign(const records::RegisterResponse& reg) {
  // The relay's name is resolved once, here.
  auto relay = env_.resolve_relay(reg.relay);
  if (!relay) return Wrap("relay address " + reg.relay, relay.error());
  auto id = frame::ParseId(reg.node_id);
  if (!id) return Fail(id.error());
  auto tunnel = ParseTunnelAddress(reg.address, reg.cidr, opt_.netstack);
  if (!tunnel) return Fail(tunnel.error());
  return Assignment{*id, reg.token, *tunnel, *relay};
}

Result<Agent::Tunnel> Agent::BringUpTunnel(const Assignment& a, const KeyPair& keys) {
  // The bind; the engine opens it when it comes up.
  Tunnel t;
  t.bind = env_.new_bind(a.node_id, a.token, a.relay);
  // The bind replaces a socket that went away by itself; the relay and the coordinator hear of
  // the new one at once, rather than at the next tick.
  if (auto* b = dynamic_cast<Bind*>(t.bind.path.get())) {
    b->SetReopenHook([this](int port, const Error& why) {
      Log("socket reopened on port " + std::to_string(port) + " after: " + why.Text());
      RequestSync("socket reopened");
    });
  }

  auto tun = env_.open_tun ? env_.open_tun(a.tunnel) : OpenTun(a.tunnel);
  if (!tun) return Fail(tun.error());

  // From here the engine owns the tunnel device and the bind, and closing it closes both.
  // A member that just joined is in our map only after our next synchronisation, and until
  // then the engine turns its handshakes away: one of them is the sign to synchronise now.
  t.engine = env_.new_engine(std::move(*tun), t.bind.wg, opt_.verbose,
                             [this] { RequestSync("handshake from an unknown key"); });
  ScopeExit close_on_failure([&t] {
    if (t.engine) t.engine->Close();
  });
  {
    // The key's text is wiped from every buffer that held it.
    std::string text;
    text.reserve(128);
    text = "private_key=";
    std::string hex = keys.PrivateHex();
    text += hex;
    text += "\n";
    Wipe(hex);
    auto r = t.engine->IpcSet(text);
    Wipe(text);
    if (!r) return Wrap("set private key", r.error());
  }
  if (auto r = t.engine->Up(); !r) return Wrap("bring tunnel up", r.error());
  Tunnel up = std::move(t);  // leaves t.engine empty: nothing to close on the way out
  return up;
}

Result<std::unique_ptr<wg::TunDevice>> Agent::OpenTun(const TunnelAddress& addr) {
  if (!opt_.netstack) return BringUpTun(addr, kTunnelMtu);
  auto stack = netstack::CreateNetTun({addr.address}, {}, kTunnelMtu);
  if (!stack) return Fail(stack.error());
  {
    MutexLock lock(mu_);
    net_ = stack->net;
  }
  return std::move(stack->device);
}

std::unique_ptr<ControlServer> Agent::ServeControl() {
  ControlHandlers h;
  h.status = [this] { return Status(); };
  h.stop = [this] { Stop(); };
  h.log = [this](const std::string& m) { Log(m); };
  return ControlServer::Start(opt_.config_path, std::move(h), env_.timing.header_limit);
}

std::shared_ptr<Syncer> Agent::StartSyncer(const FileConfig& cfg, const Assignment& a,
                                           CoordinatorApi& api, const Tunnel& t) {
  SyncConfig sc;
  sc.node_id = cfg.node_id;
  sc.token = cfg.token;
  sc.mesh = a.tunnel.range;
  sc.timing = env_.timing;
  sc.local_endpoints = env_.local_endpoints;
  sc.clock = &clock_;
  sc.wall_now = env_.wall_now;
  sc.log = log_;
  auto syncer = std::make_shared<Syncer>(api, *t.engine, *t.bind.path, std::move(sc));
  MutexLock lock(mu_);
  syncer_ = syncer;
  engine_ = t.engine;
  path_bind_ = t.bind.path;
  return syncer;
}

bool Agent::MainLoop(const Context& ctx, Syncer& syncer, Clock::TimePoint reregister_from) {
  Clock::TimePoint started;
  bool forgotten = false;
  auto sync_once = [&] {
    started = clock_.Now();
    if (auto r = syncer.Sync(ctx); !r) {
      Log("sync: " + r.error().Text());
      forgotten = r.error().Is(ErrUnauthorized()) && started >= reregister_from;
    } else if (!ready_given_) {
      ready_given_ = true;
      ready_.set_value();
    }
    return forgotten;
  };
  if (sync_once()) return true;

  // Ticks fall on a fixed grid; one that falls due during a synchronisation is taken as soon as
  // it ends, and any further ones are dropped, not queued. A synchronisation asked for early
  // starts the grid again from itself, and keeps a short gap after the one before it so that a
  // stream of requests cannot keep the coordinator busy.
  const auto period = std::chrono::duration_cast<Clock::Duration>(env_.timing.tick);
  const auto gap = std::chrono::duration_cast<Clock::Duration>(env_.timing.early_gap);
  auto next = started + period;
  for (;;) {
    const auto woken = sync_requests_.WaitUntil(ctx, clock_, next);
    if (woken == SyncRequests::Wake::kCanceled) return false;
    if (woken == SyncRequests::Wake::kRequest) {
      if (clock_.Now() < started + gap && clock_.WaitUntil(ctx, started + gap)) return false;
      Log("sync now: " + sync_requests_.Take());
      if (sync_once()) return true;
      next = started + period;
      continue;
    }
    if (sync_once()) return true;
    next += period;
    const auto now = clock_.Now();
    if (next <= now) next += ((now - next) / period) * period;
  }
}

std::vector<std::unique_ptr<Watch>> Agent::StartWatches(const Tunnel& t,
                                                        const std::shared_ptr<Syncer>& syncer) {
  std::vector<std::unique_ptr<Watch>> watches;
  auto net = env_.watch_network([this, syncer](const std::string& what) {
    syncer->NetworkChanged();
    RequestSync(what);
  });
  if (net) {
    watches.push_back(std::move(*net));
  } else {
    Log(net.error().Text());
  }
  watches.push_back(env_.watch_pauses([this, engine = t.engine.get()](const Pause& p) {
    engine->RenewSessions(p.asleep);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(p.Total()).count();
    RequestSync("woke after a pause of " + std::to_string(secs) + " s");
  }));
  return watches;
}

Result<void> Agent::Run(const Context& parent) {
  // The run's own token: the caller's interrupt and Stop both end it, and it is cancelled on
  // every way out, after everything else has been taken down.
  auto [ctx, cancel] = WithCancel(parent);
  {
    MutexLock lock(mu_);
    cancel_ = cancel;
  }
  ScopeExit cancel_on_exit([cancel = cancel] { cancel(); });

  auto id = LoadIdentity();
  if (!id) return Fail(id.error());

  std::unique_ptr<CoordinatorApi> api = env_.new_api(id->cfg.server_url);
  auto reg = Register(ctx, *api, *id);
  if (!reg) return Fail(reg.error());

  auto assigned = Assign(*reg);
  if (!assigned) return Fail(assigned.error());

  auto tunnel = BringUpTunnel(*assigned, id->keys);
  if (!tunnel) return Fail(tunnel.error());
  ScopeExit close_engine([&tunnel] {
    if (tunnel && tunnel->engine) tunnel->engine->Close();
  });

  // The Syncer is published before the control endpoint starts, so every status it serves
  // includes the synchronised part.
  auto syncer = StartSyncer(id->cfg, *assigned, *api, *tunnel);

  // Without an endpoint the agent still runs; ServeControl has said why.
  std::unique_ptr<ControlServer> control = ServeControl();
  ScopeExit stop_control([&] {
    if (!control) return;
    control->Shutdown(env_.timing.control_shutdown);
    RemoveControl(opt_.config_path);
  });

  Log("up " + reg->address + " in " + reg->cidr + ", relay " + reg->relay);
  if (env_.serving) env_.serving();
  const auto gap = std::chrono::duration_cast<Clock::Duration>(env_.timing.reregister_gap);
  Clock::TimePoint reregister_from{};
  for (;;) {
    bool forgotten = false;
    {
      // Stopped before the clean-up or a rebuild, so none of them reaches into an engine that is
      // closing.
      auto watches = StartWatches(*tunnel, syncer);
      forgotten = MainLoop(ctx, *syncer, reregister_from);
    }
    if (!forgotten) break;
    // The coordinator has forgotten this node (its state was lost, or the node was removed):
    // it registers again as at start, with the same auth key and key pair. Another refusal
    // within the gap is only logged, so a coordinator that keeps refusing costs one
    // registration a minute, not one every tick.
    Log("token refused, registering again");
    reregister_from = clock_.Now() + gap;
    reg = Register(ctx, *api, *id);
    if (!reg && ctx.Done()) break;
    if (!reg) return Fail(reg.error());
    assigned = Assign(*reg);
    if (!assigned) return Fail(assigned.error());
    // The new registration may bring another node id, address or range, which the bind, the
    // device and the engine all hold: the tunnel is built afresh for it, as at start.
    syncer.reset();
    tunnel->engine->Close();
    tunnel->engine.reset();
    tunnel = BringUpTunnel(*assigned, id->keys);
    if (!tunnel) return Fail(tunnel.error());
    syncer = StartSyncer(id->cfg, *assigned, *api, *tunnel);
    Log("up " + reg->address + " in " + reg->cidr + ", relay " + reg->relay);
  }
  Log("stopped");
  if (env_.stopping) env_.stopping();
  return Ok();
}

}  // namespace qv::client
