// The node's peer transport: one IPv4 UDP socket that carries every WireGuard message in a
// relay frame. The engine names each peer by an endpoint "peer:<node id>" and never learns an
// address; for every send the bind picks the relay, or the peer's direct address while that
// address has proved itself within the last 25 seconds. Probes from a peer that arrive from
// one of its candidate addresses make that address its direct path.
//
// Data flow, in batches as the engine hands them over:
//   send:    engine batch for one peer -> the peer's path, read from its endpoint without a
//            lock -> one 38-byte header for the whole batch, gathered in front of each message
//            -> one system call; equal-sized messages to one address as one segmented send
//   receive: one system call takes every queued datagram (coalesced runs split back into
//            frames) -> header check -> data for us: payload into the engine's buffer, with
//            the sender's endpoint; probes and data from a candidate refresh the direct path;
//            address replies from the relay update Observed
//
// Locking: mu_ guards the peer table with each entry's candidates, and the observed address;
// conn_mu_ guards the socket handle. The per-packet paths take neither in the common case: a
// peer's direct path lives in its endpoint as atomics (written under mu_ when the address
// changes, its time stamp refreshed by the receive path once per batch), and the receive path
// finds endpoints in a small cache of its own, checked against a table generation. No lock of
// the engine is ever taken from inside the bind, and no caller holds a lock of its own while it
// calls in here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/ipv4.h"
#include "base/mutex.h"
#include "base/udp.h"
#include "client/path_bind.h"
#include "frame/frame.h"
#include "wg/conn.h"

namespace qv::client {

// How long a direct path stays usable after the last probe or data frame that came over it.
// Peers probe every 3 seconds, so a working path is refreshed several times within this.
inline constexpr std::chrono::seconds kDirectFresh{25};

// Entries that only unauthenticated data frames created (a Src this node was never told
// about) are capped at this many; when one more arrives the oldest such entry is evicted.
// Entries the configuration (ParseEndpoint) or the network map (SetCandidates) named are never
// evicted. Far above any mesh this client serves, so a real peer's entry is not pushed out by
// normal traffic, while a flood of invented identifiers cannot grow the table without end.
inline constexpr size_t kMaxUnnamedPeers = 4096;

// Candidate addresses the bind keeps for one peer, and for all peers together. Every candidate
// gets a probe on every synchronisation, and the coordinator decides how many there are: these
// bound what one network map can make this node send. A peer has one public address and one per
// interface of its computer; a mesh this client serves has far fewer peers than the total
// allows for.
inline constexpr size_t kMaxCandidatesPerPeer = 16;
inline constexpr size_t kMaxCandidates = 4096;

class Bind;

// A hash for node identifiers: they are random bytes handed out by the coordinator, so the
// first eight are as good a hash as any.
struct NodeIdHash {
  size_t operator()(const frame::NodeId& id) const noexcept;
};

// The engine's name for one peer. Made by the bind together with the peer's table entry and
// never replaced while the entry lives, so every lookup of one identifier yields this object.
// Safe to use from any thread: its identity is fixed, and the one part that changes, the
// peer's direct path, is atomic.
class PeerEp final : public wg::Endpoint {
 public:
  PeerEp(std::string id, const frame::NodeId& raw, const Bind* bind)
      : id_(std::move(id)), raw_(raw), bind_(bind) {}

  void ClearSrc() override {}
  // The bind does not track local addresses; the source side is always empty.
  std::string SrcToString() const override { return {}; }
  std::string DstToString() const override { return "peer:" + id_; }
  // The identifier stands for the address where the engine needs address bytes.
  std::vector<uint8_t> DstToBytes() const override { return {raw_.begin(), raw_.end()}; }
  // The unspecified address for every peer: the engine never learns a peer's real address.
  wg::IpAddr DstIp() const override { return {}; }
  wg::IpAddr SrcIp() const override { return {}; }

  // The lower-case identifier text, which is also the table key.
  const std::string& Id() const { return id_; }
  const frame::NodeId& Raw() const { return raw_; }
  // The bind that made it; only compared, never used to reach the bind.
  const Bind* Owner() const { return bind_; }

 private:
  friend class Bind;

  const std::string id_;
  const frame::NodeId raw_;
  const Bind* const bind_;
  // The direct path: the address packed by PackAddr (0: none) and the clock reading, in ticks,
  // of the last probe or data frame that came over it. The address is written under the bind's
  // lock, after its time stamp, so a reader that sees an address sees a time at least as new.
  mutable std::atomic<uint64_t> direct_{0};
  mutable std::atomic<Clock::Duration::rep> last_direct_{0};
  // The last source found not to be a candidate, so a stream of data from it is not checked
  // against the candidates under the lock frame by frame. Cleared when candidates change.
  mutable std::atomic<uint64_t> rejected_{0};
};

class Bind final : public wg::Bind, public PathBind {
 public:
  // A closed bind for this node. relay is the relay's resolved IPv4 address and port.
  // The clock measures the freshness of direct paths; tests pass a FakeClock.
  Bind(const frame::NodeId& id, std::string token, const Ipv4AddrPort& relay,
       const Clock& clock = SystemClock::Get());
  ~Bind() override;
  Bind(const Bind&) = delete;
  Bind& operator=(const Bind&) = delete;

  // wg::Bind. Open binds 0.0.0.0:port and sends the relay one registration frame (a failed
  // write is ignored). The one receive function it returns holds a plain pointer to this bind:
  // the bind must outlive the engine's receive task, which the engine's close order ensures
  // (close the bind, join the task, then drop both).
  //
  // A socket that is gone (ErrSocketGone: the system closed or shut it, its network went
  // away) is replaced under the engine: the receive function opens a new one on the same port,
  // else on one the system chooses, registers with the relay again, tells the reopen hook and
  // goes on reading, so the engine's receive task and its peers never notice. A send that
  // finds the socket gone closes it, which wakes the receive function to do the same. Reopens
  // that keep failing back off, from kReopenFirstGap to kReopenMaxGap.
  Result<wg::OpenResult> Open(uint16_t port) override;
  // Closes the socket and wakes a blocked receive with ErrClosed(), also one waiting to reopen;
  // the peer table, the direct paths and Observed stay. Closed again: success.
  Result<void> Close() override;
  // Does nothing: the bind applies no firewall mark.
  Result<void> SetMark(uint32_t mark) override;
  // Each buffer as one kTypeData frame to the peer's fresh direct address, else to the relay;
  // all buffers of one call go to the same place. Stops at the first failed write. An endpoint
  // this bind did not make: ErrWrongEndpointType(); closed: ErrClosed().
  Result<void> Send(std::span<const std::span<const uint8_t>> bufs,
                    const wg::EndpointPtr& ep) override;
  // "peer:" followed by 32 hexadecimal digits of either case; every spelling of one identifier
  // yields the same endpoint object. Errors: "bad endpoint <quoted text>", "invalid node id".
  Result<wg::EndpointPtr> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() const override { return kBatchSize; }

  // Messages per send and receive call.
  static constexpr size_t kBatchSize = 64;
  // After this long without a datagram the receive buffers' memory goes back to the system.
  static constexpr std::chrono::milliseconds kIdleRelease{2000};

  // The local port of the open socket, 0 while closed.
  int LocalPort() override;

  // Called on the receive task after each reopen, with the new socket's port and the error
  // that made the old one go; set before Open. It must not call back into the bind.
  using ReopenHook = std::function<void(int port, const Error& why)>;
  void SetReopenHook(ReopenHook hook) EXCLUDES(conn_mu_);
  static constexpr std::chrono::milliseconds kReopenFirstGap{1000};
  static constexpr std::chrono::seconds kReopenMaxGap{30};

  // Direct paths and address discovery; none reports an error, and none sends while closed.
  //
  // Replaces the candidate set of the peer with this identifier, leaving out the relay's own
  // address and empty addresses and collapsing duplicates; a direct path that is no longer a
  // candidate is cleared at once. Only the first kMaxCandidatesPerPeer are kept, and fewer when
  // the peers together would hold more than kMaxCandidates: the peers set first keep theirs.
  void SetCandidates(const frame::NodeId& node_id,
                     const std::vector<Ipv4AddrPort>& candidates) override;
  // One 38-byte probe to every candidate of every peer; failed writes are skipped.
  void ProbeAll() override;
  // The registration frame (Src = this node, payload = the token) to the relay.
  void SendSession() override;
  // The address request to the relay.
  void SendStun() override;
  // This node's public address as the relay last reported it, in the canonical IPv4 endpoint
  // form; empty before. A reply that is no IPv4 endpoint is ignored.
  std::string Observed() override;
  void ForgetObserved() override;
  // kDirect with the address while the peer's direct path is fresh, else kRelay.
  PeerRoute Path(const frame::NodeId& node_id) override;
  std::optional<Clock::Duration> DirectAge(const frame::NodeId& node_id) override;
  // Erases the peer's entry with its candidates; an endpoint of it still held elsewhere sends
  // through the relay from now on, and a later frame from the peer makes a new entry. An
  // identifier the table does not hold changes nothing.
  void Forget(const frame::NodeId& node_id) override;
  // The entries the peer table holds, named and unnamed.
  size_t PeerCount();

  const frame::NodeId& Id() const { return id_; }
  const std::string& IdHex() const { return id_hex_; }
  const Ipv4AddrPort& Relay() const { return relay_; }

 private:
  struct PeerPath {
    std::shared_ptr<PeerEp> ep;
    // A handful of addresses per peer; a small vector beats a hash set here.
    std::vector<Ipv4AddrPort> candidates;
    // Named by the configuration or the network map: never evicted. Otherwise the entry sits
    // in unnamed_ at unnamed_pos.
    bool named = false;
    std::list<frame::NodeId>::iterator unnamed_pos;
  };
  using PeerTable = std::unordered_map<frame::NodeId, PeerPath, NodeIdHash>;

  struct Receiver;

  // The receive function Open hands out; rx is its own state.
  Result<size_t> Receive(Receiver& rx, std::span<const std::span<uint8_t>> packets,
                         std::span<size_t> sizes, std::span<wg::EndpointPtr> eps);
  // One frame of a received batch from `from`: data for this node goes into packets[k], which
  // makes the result k + 1; anything else is handled or dropped and leaves k.
  size_t HandleFrame(Receiver& rx, std::span<const uint8_t> datagram, const Ipv4AddrPort& from,
                     std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                     std::span<wg::EndpointPtr> eps, size_t k);
  // The endpoint of the entry for id, from rx's cache or the table (made unnamed if missing).
  const std::shared_ptr<PeerEp>& Endpoint(Receiver& rx, const frame::NodeId& id);
  // The open socket, or null.
  std::shared_ptr<UdpSocket> Socket();
  // After rx's read failed with err: ok when rx now reads a new socket, which replaced a gone
  // one; else the error for the engine (ErrClosed once the bind is closed).
  Result<void> Reopen(Receiver& rx, const Error& err);
  // A new socket for rx, with the session frame sent; requires the bind open.
  Result<void> OpenFor(Receiver& rx, uint16_t port);
  // Requires mu_. The entry under id, made if missing. named: the caller is the configuration
  // or the network map, which makes the entry permanent; a new unnamed entry may evict the
  // oldest unnamed one. The table is keyed by the identifier's bytes, which is the same as
  // keying by its canonical lower-case text: every spelling reaches one entry.
  PeerPath& EnsureLocked(const frame::NodeId& id, bool named) REQUIRES(mu_);
  // Records source as the peer's direct path when it is one of the peer's candidates, at time
  // now; never makes an entry. Takes the lock only when source is not the current direct path.
  void MarkDirect(const Ipv4AddrPort& source, const PeerEp& ep, Clock::TimePoint now);
  // One frame to the relay, if open. Failures are ignored.
  void SendToRelay(const frame::Frame& f);
  // The peer's direct address while it is fresh at now.
  static std::optional<Ipv4AddrPort> FreshDirect(const PeerEp& ep, Clock::TimePoint now);

  // Fixed at construction; read without the lock.
  const frame::NodeId id_;
  const std::string id_hex_;
  const std::string token_;
  const Ipv4AddrPort relay_;
  const Clock& clock_;

  Mutex conn_mu_;
  std::shared_ptr<UdpSocket> conn_ GUARDED_BY(conn_mu_);  // null while closed or reopening
  bool open_ GUARDED_BY(conn_mu_) = false;                // between Open and Close
  uint16_t port_ GUARDED_BY(conn_mu_) = 0;                // the port the socket has now
  ReopenHook reopen_hook_ GUARDED_BY(conn_mu_);
  std::condition_variable closed_cv_;  // Close wakes a reopen's back-off

  Mutex mu_;
  std::string observed_ GUARDED_BY(mu_);
  PeerTable peers_ GUARDED_BY(mu_);
  size_t candidates_ GUARDED_BY(mu_) = 0;             // of all entries together
  std::list<frame::NodeId> unnamed_ GUARDED_BY(mu_);  // unnamed entries, oldest first
  // Bumped (under mu_) whenever an entry leaves the table, so receive caches drop endpoints
  // that no longer stand for an entry.
  std::atomic<uint64_t> generation_{0};
};

}  // namespace qv::client
