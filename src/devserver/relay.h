// The relay: one IPv4 UDP socket that passes WireGuard traffic between nodes that cannot reach
// each other directly, and tells each node its public address.
//
//   kTypeSession (Src, token)  the node named in Src is registered and the token is its current
//                              one: record the sender's address and port as that node's
//   kTypeStun                  answered with kTypeStunResp, payload the sender as "ip:port", but
//                              only when the sender is the address recorded for Src: the relay
//                              answers its own nodes, never a stranger (or a forged source)
//   kTypeData  (Src, Dst)      passed on byte for byte to Dst's recorded address, but only when
//                              it came from the address recorded for Src: a node cannot send in
//                              another's name
//   anything else              dropped
//
// Nothing is logged per packet; the counters say what happened. The session table holds at
// most one entry per node the directory knows, so unauthenticated traffic cannot grow it.
//
// The forwarding path takes no lock. Sessions change rarely (a node re-registers every few
// seconds, almost always from the same address), so each serving thread routes from its own
// copy of the table and copies it again, under the lock, only when the table's version has
// moved: a registration that records a new node or a new address bumps it, and the next frame
// any thread handles sees the change. Frames that arrive coalesced are split and checked one
// by one; the frames a batch passes on leave in arrival order, runs to one node as one
// segmented send, so with one serving thread one flow stays in order. With several, each
// batch still leaves in order, but two batches of one flow taken by two threads may overtake
// each other.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/mutex.h"
#include "base/udp.h"
#include "frame/frame.h"

namespace qv::devserver {

// Which relay token each registered node holds now; the coordinator implements it.
class NodeDirectory {
 public:
  virtual ~NodeDirectory() = default;
  // The node's current token, or nothing when no such node is registered. Called from the
  // relay's serving threads for every registration frame; must be thread-safe.
  virtual std::optional<std::string> RelayToken(const frame::NodeId& id) const = 0;
};

struct RelayStats {
  uint64_t forwarded = 0;  // data frames passed on (send_errors of them failed)
  uint64_t sessions = 0;   // registrations accepted
  uint64_t stun = 0;       // address requests answered
  // Dropped, by reason.
  uint64_t malformed = 0;    // not a frame
  uint64_t bad_session = 0;  // registration for an unknown node or with the wrong token
  uint64_t spoofed = 0;      // data from an address not recorded for its Src
  uint64_t no_route = 0;     // data for a node with no recorded address
  uint64_t unexpected = 0;   // frame types a relay does not take
  uint64_t no_session = 0;   // address requests from a sender without a session
  uint64_t send_errors = 0;  // writes that failed
  // Of all datagrams received, those that arrived inside a coalesced run.
  uint64_t coalesced = 0;
};

class Relay {
 public:
  // A relay on addr (port 0: the system chooses); not yet serving. The directory must outlive
  // the relay.
  static Result<std::unique_ptr<Relay>> Listen(const Ipv4AddrPort& addr,
                                               const NodeDirectory& directory);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The bound address and port.
  const Ipv4AddrPort& Addr() const { return addr_; }

  // Starts serving on `threads` threads of the relay's own and returns at once. Fails when
  // already started or closed.
  Result<void> Run(int threads = 1);
  // Stops serving: closes the socket and joins the serving threads. Idempotent.
  void Close();

  RelayStats Stats() const;
  // The address recorded for a node, if any.
  std::optional<Ipv4AddrPort> SessionOf(const frame::NodeId& id) const;

 private:
  struct IdHash {
    size_t operator()(const frame::NodeId& id) const noexcept;
  };
  using Sessions = std::unordered_map<frame::NodeId, Ipv4AddrPort, IdHash>;
  struct Counters {
    std::atomic<uint64_t> forwarded{0}, sessions{0}, stun{0}, malformed{0}, bad_session{0},
        spoofed{0}, no_route{0}, unexpected{0}, no_session{0}, send_errors{0}, coalesced{0};
  };
  // A serving thread's own: its copy of the session table and the counts of the batch it is
  // working through, added to the shared counters once per batch.
  struct Worker;

  Relay(std::shared_ptr<UdpSocket> sock, const Ipv4AddrPort& addr, const NodeDirectory& directory);
  void Serve();
  // Brings the worker's copy of the session table up to date when it has changed.
  void Refresh(Worker& w);
  void HandleSession(Worker& w, const frame::FrameView& f, const Ipv4AddrPort& from);
  void HandleStun(Worker& w, const frame::FrameView& f, const Ipv4AddrPort& from);
  // Where a data frame goes, or nothing when it is dropped (and counted).
  const Ipv4AddrPort* RouteData(Worker& w, const frame::FrameView& f, const Ipv4AddrPort& from);
  // Adds the worker's counts to the shared counters and clears them.
  void Publish(Worker& w);
  // Publishes the counts, then sends what the worker queued.
  void Flush(Worker& w);

  // Fixed after Listen.
  const std::shared_ptr<UdpSocket> sock_;
  const Ipv4AddrPort addr_;
  const NodeDirectory& directory_;

  mutable Mutex mu_;
  Sessions sessions_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  // Bumped, under mu_, after every change to sessions_; read without the lock on every frame.
  std::atomic<uint64_t> version_{1};

  Counters counters_;
};

}  // namespace qv::devserver
