// The agent: the long-running object behind `up`. Run registers with the coordinator, brings the
// tunnel and the engine up, serves the control endpoint and synchronises with the coordinator every
// few seconds until it is cancelled, then takes everything down in reverse.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ipv4.h"
#include "base/log.h"
#include "base/mutex.h"
#include "client/control_server.h"
#include "client/keys.h"
#include "client/net_watch.h"
#include "client/peers.h"
#include "client/state_file.h"
#include "client/status.h"
#include "client/sync.h"
#include "client/sync_requests.h"
#include "client/timing.h"
#include "client/tunnel.h"
#include "frame/frame.h"
#include "records/types.h"
#include "wg/conn.h"
#include "wg/device.h"
#include "wg/tun.h"

namespace qv::netstack {
class Net;
}

namespace qv::client {

// The start options, as `up` builds them. Empty texts mean "use the stored value".
struct Options {
  std::string config_path;  // empty: the default state-file path
  std::string server_url;
  std::string auth_key;
  std::string hostname;
  bool netstack = false;  // userspace TCP/IP stack instead of an adapter
  bool verbose = false;   // engine logs at verbose level
};

// The engine as the agent drives it: configuration text, bring-up, close. Close also closes the
// tunnel device and the bind the engine was created over.
class Engine : public PeerConfigurer {
 public:
  virtual Result<void> Up() = 0;
  virtual void Close() = 0;
  // Every peer's figures for the status record; thread-safe, and none after Close.
  virtual std::vector<wg::PeerTraffic> Traffic() = 0;
  // After a pause: renews at once the sessions that may have ended meanwhile. unseen is the time
  // the engine's clock did not count. Thread-safe; called between Up and Close.
  virtual void RenewSessions(Clock::Duration unseen) = 0;
};

// The bind the agent creates once per run, seen from its two users: the engine (which owns it)
// and synchronisation. In a real run both are the same client::Bind.
struct AgentBind {
  std::shared_ptr<wg::Bind> wg;
  std::shared_ptr<PathBind> path;
};

// What a run takes from the outside world. The agent fills every empty member with the real
// thing; a test replaces the ones it wants to observe.
struct Environment {
  std::function<std::unique_ptr<CoordinatorApi>(const std::string& server_url)> new_api;
  std::function<std::string()> hostname;  // the system's host name, empty when unknown
  std::function<Result<Ipv4AddrPort>(const std::string& relay)> resolve_relay;
  std::function<AgentBind(const frame::NodeId& id, const std::string& token,
                          const Ipv4AddrPort& relay)>
      new_bind;
  // Opens the tunnel device for this node's address and range: the userspace stack with
  // --netstack, else the adapter.
  std::function<Result<std::unique_ptr<wg::TunDevice>>(const TunnelAddress& addr)> open_tun;
  // unknown_peer is for the engine to call when it turns away a valid handshake from a key that
  // is no peer of its (wg::DeviceOptions::unknown_peer).
  std::function<std::unique_ptr<Engine>(std::unique_ptr<wg::TunDevice> tun,
                                        std::shared_ptr<wg::Bind> bind, bool verbose,
                                        std::function<void()> unknown_peer)>
      new_engine;
  std::function<std::vector<std::string>(int port, const Ipv4Prefix& mesh)> local_endpoints;
  // Start watching this computer's addresses and links (WatchNetwork), and the clocks for a
  // sleep or a stop of the process (WatchPauses with Timing's pause_look and pause_least), for
  // the life of the main loop. A network watch that fails is logged and the run goes on.
  std::function<Result<std::unique_ptr<Watch>>(NetChanged changed)> watch_network;
  std::function<std::unique_ptr<Watch>(std::function<void(const Pause&)> paused)> watch_pauses;
  Logger* log = nullptr;         // the agent's logger; standard error when null
  const Clock* clock = nullptr;  // the system's when null
  // The wall clock of the status record's times and handshake ages; the system's when empty.
  std::function<std::chrono::system_clock::time_point()> wall_now;
  Timing timing;
  // The engine's lines; standard output (wg::DeviceLogger::Stdout) when empty.
  std::function<wg::DeviceLogger(bool verbose)> engine_log;
  // For a service manager: serving is called once the control endpoint serves (or could not
  // be started, and the run goes on without it), stopping once the main loop has ended and
  // the clean-up begins. Both on the run's task; either may be empty.
  std::function<void()> serving;
  std::function<void()> stopping;
};

// Locking: mu_ guards what Status, Stop and Net read while Run works. It is never held while
// another object is called: Status copies the Syncer's pointer under mu_ and asks it outside,
// so the agent's lock and the Syncer's and the bind's are never nested.
class Agent {
 public:
  explicit Agent(Options opt);  // with the real environment
  Agent(Options opt, Environment env);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Blocks for the life of the agent. No error after an orderly stop (ctx or Stop while the
  // main loop runs); a start-up failure or a cancellation during registration is an error.
  // Called once.
  Result<void> Run(const Context& ctx);

  // A copy of the status record; the caller may keep and change it.
  client::Status Status() const;
  // Becomes ready on the first successful synchronisation.
  std::shared_future<void> Ready() const { return ready_future_; }
  // Cancels the running Run; nothing before Run has started.
  void Stop();
  // Asks the running main loop to synchronise now rather than at its next tick (see
  // SyncRequests). Thread-safe; before the main loop runs, the request waits for it.
  void RequestSync(const std::string& reason) { sync_requests_.Request(reason); }

  // The userspace stack's network handle in --netstack mode, once the tunnel is open.
  std::shared_ptr<netstack::Net> Net() const;

 private:
  // What start-up gathered before the coordinator is asked.
  struct Identity {
    FileConfig cfg;
    KeyPair keys;
  };
  // What the coordinator assigned, read once right after registration: every later step takes
  // these values, and its texts come back only in the status record and the log.
  struct Assignment {
    frame::NodeId node_id;
    std::string token;
    TunnelAddress tunnel;  // this node's address and the mesh range
    Ipv4AddrPort relay;    // resolved once, here
  };
  // Everything the tunnel and engine step brought up; the engine owns the tunnel and the bind.
  struct Tunnel {
    AgentBind bind;
    std::shared_ptr<Engine> engine;  // shared with Status, which may ask it after the run
  };

  // The state file and the key pair, with the command line's choices merged in, and the name
  // to register under.
  Result<Identity> LoadIdentity();
  // Registers, retrying every period until the coordinator answers or refuses for good, then
  // stores what it assigned and starts the status record.
  Result<records::RegisterResponse> Register(const Context& ctx, CoordinatorApi& api, Identity& id);
  // Resolves the relay and parses the node id, the address and the range, in that order, before
  // anything is created; the first that fails is the error.
  Result<Assignment> Assign(const records::RegisterResponse& reg);
  // Creates the bind, opens the tunnel device and brings the engine up with this node's key.
  // On failure whatever was created is closed again.
  Result<Tunnel> BringUpTunnel(const Assignment& a, const KeyPair& keys);
  // The default of Environment::open_tun: the userspace stack or the adapter.
  Result<std::unique_ptr<wg::TunDevice>> OpenTun(const TunnelAddress& addr);
  // Starts the control endpoint; nullptr (and a log line saying why) when it cannot.
  std::unique_ptr<ControlServer> ServeControl();
  // The Syncer of one registration and one tunnel, published for the status record.
  std::shared_ptr<Syncer> StartSyncer(const FileConfig& cfg, const Assignment& a,
                                      CoordinatorApi& api, const Tunnel& t);
  // Synchronises at once, then on every tick and whenever asked to, until ctx ends (false) or a
  // synchronisation is refused for the node's token at or after reregister_from (true).
  bool MainLoop(const Context& ctx, Syncer& syncer, Clock::TimePoint reregister_from);
  // Starts the watches of the network and of pauses, which ask for early synchronisations (and,
  // after a pause, renew the engine's sessions) while they live.
  std::vector<std::unique_ptr<Watch>> StartWatches(const Tunnel& t,
                                                   const std::shared_ptr<Syncer>& syncer);

  void Log(const std::string& msg);

  Options opt_;
  Environment env_;
  std::unique_ptr<Logger> own_log_;
  Logger* log_;
  const Clock& clock_;
  std::promise<void> ready_;
  std::shared_future<void> ready_future_;
  SyncRequests sync_requests_;
  bool ready_given_ = false;  // Run's task only

  mutable Mutex mu_;
  CancelFunc cancel_ GUARDED_BY(mu_);
  client::Status status_ GUARDED_BY(mu_);  // the parts registration fills; the Syncer has the rest
  std::shared_ptr<const Syncer> syncer_ GUARDED_BY(mu_);
  // Where Status reads each peer's figures when it is asked; set together with syncer_.
  std::shared_ptr<Engine> engine_ GUARDED_BY(mu_);
  std::shared_ptr<PathBind> path_bind_ GUARDED_BY(mu_);
  std::shared_ptr<netstack::Net> net_ GUARDED_BY(mu_);
};

}  // namespace qv::client
