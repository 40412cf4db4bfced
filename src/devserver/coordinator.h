// A small coordinator for tests, the demo and anyone trying the client: it admits nodes that
// present an accepted auth key, gives each a 16-byte random node id, a random bearer token
// and an address from one range, and serves every node the list of the others with the
// endpoints they reported. The relay asks it whether a session frame's token is current.
//
// Node ids and addresses are stable for a public key: registering again keeps both and issues
// a fresh token (the old one stops working). With a state file, nodes survive a restart.
// A node that has not been heard from (registration, map or endpoint request) for the node
// timeout is left out of the other nodes' maps until it is heard from again: that is how a
// node that left the mesh disappears from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/http_server.h"
#include "base/ipv4.h"
#include "control/types.h"
#include "devserver/relay.h"
#include "frame/frame.h"

namespace qv::devserver {

struct CoordinatorConfig {
  std::vector<std::string> auth_keys;             // at least one; compared in constant time
  std::string range;                              // "a.b.c.d/len"; empty: registrations are refused
  std::string relay;                              // the relay address handed out, "host:port"
  std::string state_path;                         // optional; empty keeps nodes in memory only
  std::chrono::milliseconds node_timeout{30000};  // 0: nodes never drop out of the maps
  const Clock* clock = &SystemClock::Get();
};

// One HTTP exchange, free of any server library so tests can drive it directly.
struct CoordinatorReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

class Coordinator final : public NodeDirectory {
 public:
  // Fails on a malformed range (an empty one is allowed) or an unreadable state file.
  static Result<std::unique_ptr<Coordinator>> New(CoordinatorConfig cfg);

  // method, target (path and query), the Authorization header's value and the body.
  CoordinatorReply Handle(std::string_view method, std::string_view target,
                          std::string_view authorization, std::string_view body);

  // The relay's question: the current token of the node with this id, if it is registered.
  std::optional<std::string> RelayToken(const frame::NodeID& id) const override;

  size_t NodeCount() const;

 private:
  struct Node {
    // As the maps list it: id in lower-case hex, the key's canonical Base64, the endpoints the
    // node last reported.
    control::Peer peer;
    std::string token;
    Clock::TimePoint last_seen{};
  };

  explicit Coordinator(CoordinatorConfig cfg) : cfg_(std::move(cfg)) {}
  CoordinatorReply Register(std::string_view body);
  CoordinatorReply Netmap(std::string_view node, std::string_view authorization);
  CoordinatorReply Endpoints(std::string_view node, std::string_view authorization,
                             std::string_view body);
  // The node named by the query whose current token the header presents, or null. mu_ held.
  Node* Authorized(std::string_view node, std::string_view authorization);
  Result<std::string> AllocateLocked();
  Result<void> LoadState();
  // Writes the state file (when there is one) from a snapshot taken under mu_.
  Result<void> Save();

  const CoordinatorConfig cfg_;
  bool has_range_ = false;
  Ipv4Prefix range_;

  mutable std::mutex mu_;
  // Guarded by mu_. Nodes in registration order, which is the order of every network map.
  std::vector<std::unique_ptr<Node>> nodes_;
  std::unordered_map<std::string, Node*> by_id_;
  std::unordered_map<std::string, Node*> by_key_;
  std::unordered_map<std::string, Node*> by_address_;
  uint64_t next_offset_ = 0;  // where the search for a free address starts
  uint64_t generation_ = 0;   // of the node table, for Save

  std::mutex save_mu_;  // orders state-file writes; never taken with mu_ held
  uint64_t saved_generation_ = 0;
};

// Serves the coordinator's three requests over HTTP on listen (port 0: the system chooses).
Result<std::unique_ptr<HttpServer>> ServeCoordinator(Coordinator& c, const Ipv4AddrPort& listen);

}  // namespace qv::devserver
