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
//
// Against guessing and flooding: auth keys have a minimum length; after a registration with a
// wrong auth key, the same address is answered 429 for a pause before its next one is looked
// at; the number of nodes is capped so that a network map always fits what a client reads
// (registering one more is refused with a clear error); and the node routes check the bearer
// token before anything of the body is read or decoded.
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
#include "base/mutex.h"
#include "devserver/relay.h"
#include "frame/frame.h"
#include "records/types.h"

namespace qv::devserver {

// The shortest auth key accepted: a floor against keys anyone would guess at once.
inline constexpr size_t kMinAuthKeyLen = 6;
// Nodes per mesh. A map lists every other node; at this count, with every field at its longest,
// a map stays well under the 1 MiB a client reads of an answer.
inline constexpr size_t kMaxNodes = 256;
// How long an address that presented a wrong auth key waits before its next registration.
inline constexpr std::chrono::seconds kFailedRegistrationPause{1};
// Largest request bodies the coordinator's routes take (an endpoint report with many addresses is
// the largest).
inline constexpr size_t kMaxRequestBody = 64 * 1024;

struct CoordinatorConfig {
  std::vector<std::string> auth_keys;             // at least one, each kMinAuthKeyLen or longer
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
  // Fails on a missing or short auth key, a malformed range (an empty one is allowed), an
  // unreadable state file or one with more than kMaxNodes nodes.
  static Result<std::unique_ptr<Coordinator>> New(CoordinatorConfig cfg);

  // method, target (path and query), the Authorization header's value, the body and the
  // sender's address.
  CoordinatorReply Handle(std::string_view method, std::string_view target,
                          std::string_view authorization, std::string_view body,
                          Ipv4 from = Ipv4{});
  // The refusal a request gets from what its headers say alone (a wrong bearer token on a node
  // route, a registration from an address that must still wait), or nothing. For the HTTP
  // server, so such a request's body is never read.
  std::optional<CoordinatorReply> Precheck(std::string_view method, std::string_view target,
                                           std::string_view authorization, Ipv4 from);

  // The relay's question: the current token of the node with this id, if it is registered.
  std::optional<std::string> RelayToken(const frame::NodeId& id) const override;

  size_t NodeCount() const;

 private:
  struct Node {
    // As the maps list it: id in lower-case hex, the key's canonical Base64, the endpoints the
    // node last reported.
    records::Peer peer;
    std::string token;
    Clock::TimePoint last_seen{};
  };

  explicit Coordinator(CoordinatorConfig cfg) : cfg_(std::move(cfg)) {}
  CoordinatorReply Register(std::string_view body, Ipv4 from);
  // Whether from must still wait after a failed registration. mu_ held.
  bool PausedLocked(Ipv4 from, Clock::TimePoint now) REQUIRES(mu_);
  void NoteFailureLocked(Ipv4 from, Clock::TimePoint now) REQUIRES(mu_);
  CoordinatorReply Netmap(std::string_view node, std::string_view authorization);
  CoordinatorReply Endpoints(std::string_view node, std::string_view authorization,
                             std::string_view body);
  // The node named by the query whose current token the header presents, or null. mu_ held.
  Node* Authorized(std::string_view node, std::string_view authorization) REQUIRES(mu_);
  Result<std::string> AllocateLocked() REQUIRES(mu_);
  Result<void> LoadState();
  // Writes the state file (when there is one) from a snapshot taken under mu_.
  Result<void> Save();

  const CoordinatorConfig cfg_;
  bool has_range_ = false;
  Ipv4Prefix range_;

  mutable Mutex mu_;
  // Nodes in registration order, which is the order of every network map.
  std::vector<std::unique_ptr<Node>> nodes_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Node*> by_id_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Node*> by_key_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Node*> by_address_ GUARDED_BY(mu_);
  // When each address last presented a wrong auth key; entries older than the pause are
  // dropped, and the table never holds more than kMaxPausedAddresses.
  std::unordered_map<uint32_t, Clock::TimePoint> failed_at_ GUARDED_BY(mu_);
  uint64_t next_offset_ GUARDED_BY(mu_) = 0;  // where the search for a free address starts
  uint64_t generation_ GUARDED_BY(mu_) = 0;   // of the node table, for Save

  std::mutex save_mu_;  // orders state-file writes; never taken with mu_ held
  uint64_t saved_generation_ = 0;
};

// The HTTP server's limits for the coordinator: bodies up to kMaxRequestBody, connections for a
// full mesh.
HttpServer::Options CoordinatorServerOptions();

// Serves the coordinator's three requests over HTTP on listen (port 0: the system chooses).
// Requests that Precheck refuses are answered before their body is read.
Result<std::unique_ptr<HttpServer>> ServeCoordinator(
    Coordinator& c, const Ipv4AddrPort& listen,
    HttpServer::Options options = CoordinatorServerOptions());

}  // namespace qv::devserver
