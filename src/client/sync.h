// Network-map synchronisation: what the agent does every few seconds to keep this computer and
// the coordinator in step. A Syncer is built from the three seams it works through (the
// coordinator, the engine's peer configuration and the bind's direct paths), so its tests need
// no agent, no sockets and no engine.
//
// One synchronisation: registration frame and address request to the relay; a short wait for
// the observed public endpoint; this node's endpoints to the coordinator; the network map; the
// engine's peers brought in line with it; every peer's candidates to the bind and its path into
// the status; one probe to every candidate. A failure leaves the engine, the paths and the
// status as the last success left them, and still probes the candidates the bind holds.
//
// Locking: mu_ guards only the published snapshot. Sync copies what it reads from the bind
// before it takes mu_, so no lock of the Syncer is ever held while another object's is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ipv4.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/netif.h"
#include "client/api.h"
#include "client/path_bind.h"
#include "client/peers.h"
#include "client/status.h"
#include "client/timing.h"
#include "frame/frame.h"
#include "records/types.h"
#include "wg/crypto.h"
#include "wg/device.h"

namespace qv::client {

// This computer's own endpoints for the given bind port: every IPv4 address of every interface
// that is up, except the tunnel adapter, loopback, link-local and mesh addresses. Empty when
// port <= 0 or the interfaces cannot be listed.
std::vector<std::string> LocalEndpoints(int port, const Ipv4Prefix& mesh);
// LocalEndpoints over an explicit interface list.
std::vector<std::string> LocalEndpointsOf(const std::vector<NetInterface>& ifaces, int port,
                                          const Ipv4Prefix& mesh);

// A peer's public endpoint, then its local ones, keeping only those that are IPv4 endpoint
// texts. Duplicates are kept; the bind removes them.
std::vector<Ipv4AddrPort> CandidateAddrs(const records::Peer& p);

// What a synchronisation needs to know of this node and its run.
struct SyncConfig {
  std::string node_id;  // as the coordinator assigned it
  std::string token;
  Ipv4Prefix mesh;  // the mesh range: its addresses are never reported as endpoints
  // Of these, the wait for the relay's address reply and the step of looking for it.
  Timing timing;
  // LocalEndpoints when empty.
  std::function<std::vector<std::string>(int port, const Ipv4Prefix& mesh)> local_endpoints;
  const Clock* clock = &SystemClock::Get();
  // The wall clock behind the status's time of the last success; the system's when empty.
  std::function<std::chrono::system_clock::time_point()> wall_now;
  Logger* log = nullptr;  // required: path changes are logged here
};

// Which peer an entry of the status's peer list stands for, so that figures read later from
// the engine (by public key) and the bind (by node id) find it. Either is none when the
// coordinator's text for it does not parse.
struct PeerLink {
  std::optional<frame::NodeId> node_id;
  std::optional<wg::PublicKey> public_key;
};

// What synchronisation contributes to the status record. The peer list is replaced as a whole
// by each successful synchronisation, so readers share it without copying under a lock.
struct SyncStatus {
  std::string public_endpoint;                           // empty until the relay has reported one
  std::shared_ptr<const std::vector<PeerStatus>> peers;  // null before the first success
  std::shared_ptr<const std::vector<PeerLink>> links;    // one per entry of peers, in its order
  std::optional<std::chrono::system_clock::time_point> last_success;
  std::string error;  // of the last synchronisation, made printable; empty when it succeeded
};

// Fills in each peer's health as it is now: its last handshake and byte counts from traffic
// (the engine's figures, matched by public key) and the age of its direct path's last sign
// from the bind. links[i] names peers[i]; a peer found in neither keeps empty figures.
void AddPeerHealth(std::vector<PeerStatus>& peers, const std::vector<PeerLink>& links,
                   const std::vector<wg::PeerTraffic>& traffic, PathBind& bind,
                   std::chrono::system_clock::time_point wall_now);

class Syncer {
 public:
  // The seams must outlive every call of Sync; Latest may be called after they are gone.
  Syncer(CoordinatorApi& api, PeerConfigurer& engine, PathBind& bind, SyncConfig cfg);
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // One synchronisation. Called from one thread at a time (the agent's run). Its outcome goes
  // into Latest: the time of a success, or the error of a failure.
  Result<void> Sync(const Context& ctx) EXCLUDES(run_mu_);
  // This computer's addresses changed. A Sync in progress ends at once (its exchange may hang on
  // a connection whose address is gone), and the next one connects to the coordinator anew and
  // waits for a fresh public address from the relay rather than report the last one. Thread-safe.
  void NetworkChanged() EXCLUDES(run_mu_);

  // The status of the last successful synchronisation. Thread-safe.
  SyncStatus Latest() const;

  // What the engine was last told, peer by peer. For the thread that calls Sync.
  const AppliedSet& Applied() const { return applied_; }
  // The peers whose last path is noted, for the log's changes of path. For the thread that
  // calls Sync.
  size_t PathNotes() const { return paths_.size(); }

 private:
  // Sync without the record of its outcome, under a context that NetworkChanged ends.
  Result<void> Attempt(const Context& parent) EXCLUDES(run_mu_);
  // Attempt's work.
  Result<void> Pass(const Context& ctx);
  // This node's endpoints to the coordinator, the network map back, and the engine's peers
  // brought in line with it: the steps that need the coordinator.
  Result<records::NetmapResponse> Exchange(const Context& ctx, const std::string& public_ep,
                                           const std::vector<std::string>& local);
  // Logs a peer's change of path: "direct" with its endpoint whenever it becomes direct, and
  // "relay" when it falls back from a path it had.
  void NotePath(const records::Peer& p, const PeerRoute& route);

  CoordinatorApi& api_;
  PeerConfigurer& engine_;
  PathBind& bind_;
  const SyncConfig cfg_;

  std::atomic<bool> network_changed_{false};
  Mutex run_mu_;
  CancelFunc cancel_run_ GUARDED_BY(run_mu_);  // ends the Sync in progress; empty between them

  // Touched only by Sync's thread.
  AppliedSet applied_;
  std::unordered_map<std::string, std::optional<PathKind>> paths_;  // canonical node id -> path
  std::unordered_set<std::string> probed_;  // canonical node ids of the last map

  mutable Mutex mu_;
  SyncStatus latest_ GUARDED_BY(mu_);
};

}  // namespace qv::client
