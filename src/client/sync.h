// Network-map synchronisation: what the agent does every few seconds to keep
// this computer and the coordinator in step. The seams it works through (the
// coordinator's two periodic requests, the bind's path operations) are small
// interfaces so that tests can replace them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ipv4.h"
#include "base/netif.h"
#include "control/types.h"

namespace qv::client {

// The coordinator as the agent uses it.
class CoordinatorAPI {
 public:
  virtual ~CoordinatorAPI() = default;
  virtual Result<control::RegisterResponse> Register(const Context& ctx,
                                                     const std::string& auth_key,
                                                     const std::string& public_key,
                                                     const std::string& hostname) = 0;
  virtual Result<control::NetmapResponse> Netmap(const Context& ctx, const std::string& node_id,
                                                 const std::string& token) = 0;
  virtual Result<void> Endpoints(const Context& ctx, const std::string& node_id,
                                 const std::string& token, const std::string& public_ep,
                                 const std::vector<std::string>& local) = 0;
};

// The transport bind's direct-path side, as synchronisation drives it. Every
// operation takes the bind's own lock; none blocks on the network.
class PathBind {
 public:
  virtual ~PathBind() = default;
  virtual void SendSession() = 0;
  virtual void SendStun() = 0;
  virtual std::string Observed() = 0;
  virtual int LocalPort() = 0;
  virtual void SetCandidates(const std::string& node_id,
                             const std::vector<Ipv4AddrPort>& candidates) = 0;
  // The path name ("direct" or "relay") and, for "direct", the endpoint text.
  virtual std::pair<std::string, std::string> Path(const std::string& node_id) = 0;
  virtual void ProbeAll() = 0;
};

// This computer's own endpoints for the given bind port: every IPv4 address of
// every interface that is up, except the tunnel adapter, loopback, link-local
// and mesh addresses. Empty when port <= 0 or the interfaces cannot be listed.
std::vector<std::string> LocalEndpoints(int port, const Ipv4Prefix& mesh);
// localEndpoints over an explicit interface list.
std::vector<std::string> LocalEndpointsOf(const std::vector<NetInterface>& ifaces, int port,
                                          const Ipv4Prefix& mesh);

// A peer's public endpoint, then its local ones, keeping only those that are
// IPv4 endpoint texts. Duplicates are kept; the bind removes them.
std::vector<Ipv4AddrPort> CandidateAddrs(const control::Peer& p);

}  // namespace qv::client
