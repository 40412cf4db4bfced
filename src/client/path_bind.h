// The bind's direct-path side, as synchronisation drives it: the seam between the two, so that
// synchronisation is tested without sockets and knows nothing of the bind's insides.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ipv4.h"
#include "frame/frame.h"

namespace qv::client {

// Which way a peer's packets go.
enum class PathKind { kRelay, kDirect };

// A peer's path as the bind sees it at one moment: the address comes exactly with kDirect.
struct PeerRoute {
  PathKind kind = PathKind::kRelay;
  std::optional<Ipv4AddrPort> direct;

  friend bool operator==(const PeerRoute&, const PeerRoute&) = default;
};

// Every operation takes the bind's own lock and returns without waiting on the network.
class PathBind {
 public:
  virtual ~PathBind() = default;
  virtual void SendSession() = 0;
  virtual void SendStun() = 0;
  virtual std::string Observed() = 0;
  // This computer's addresses changed: the last reported public address may be stale, so
  // Observed is empty until the relay answers the next address request. Callable from any
  // thread.
  virtual void ForgetObserved() = 0;
  virtual int LocalPort() = 0;
  virtual void SetCandidates(const frame::NodeId& node_id,
                             const std::vector<Ipv4AddrPort>& candidates) = 0;
  // kDirect with the address while the peer's direct path is fresh, else kRelay.
  virtual PeerRoute Path(const frame::NodeId& node_id) = 0;
  // How long ago the peer's direct address last proved itself: the time the freshness of its
  // direct path is measured from, kept after the path has gone stale. None while the peer has
  // no direct address.
  virtual std::optional<Clock::Duration> DirectAge(const frame::NodeId& node_id) = 0;
  virtual void ProbeAll() = 0;
  // The peer left the network map: everything kept for it goes.
  virtual void Forget(const frame::NodeId& node_id) = 0;
};

}  // namespace qv::client
