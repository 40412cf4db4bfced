// The WireGuard engine: a device over one tunnel device and one Bind.
//
// Life cycle (the agent's order):
//
//   Create ──► IpcSet* ──► Up ──► IpcSet* ──► Close
//                           ▲       │
//                           └ Down ◄┘
//
// Create never fails and starts the tunnel reader; Up closes the bind, opens it on the
// configured listen port (0 when none) and starts one receive thread per receive function;
// Down closes the bind and stops every peer (their keys are dropped); Close closes the tunnel
// device and the bind, removes every peer and joins every thread. IpcSet/IpcGet speak the
// cross-platform configuration text.
//
// Outbound packets: the tunnel reader looks up the destination's peer in the allowed-IPs
// table, takes a nonce from the peer's current keypair, pads, encrypts in place in the read
// buffer's headroom and hands the message to the Bind, all on its own thread, so packets of
// one peer leave in the order they were read. Packets that find no usable keypair wait in the
// peer's staged queue and ask for a handshake; whoever completes it sends them.
// Inbound: each receive thread decrypts transport messages in place, checks the replay window,
// roams the peer's endpoint, checks the source address against the peer's allowed IPs and
// writes the packet to the tunnel device. Handshake messages are queued for the handshake
// thread, which also sends every initiation.
//
// Thread-safety: all public methods may be called from any thread. Configuration calls (IpcSet,
// IpcGet, Up, Down, Close) are serialised on the configuration lock, which the packet paths
// never take.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "wg/allowed_ips.h"
#include "wg/conn.h"
#include "wg/cookie.h"
#include "wg/crypto.h"
#include "wg/handshake_queue.h"
#include "wg/index_table.h"
#include "wg/messages.h"
#include "wg/noise.h"
#include "wg/peer_host.h"
#include "wg/ratelimiter.h"
#include "wg/timers.h"
#include "wg/tun.h"

namespace qv::wg {

class Peer;

// The engine's log: errors always, debug lines only at the verbose level. Each sink receives
// one message (no prefix, no line feed) and may be called from any of the engine's threads;
// an empty sink drops its level.
struct DeviceLogger {
  std::function<void(std::string_view message)> errors;
  std::function<void(std::string_view message)> verbose;

  // Lines on standard output: "ERROR: quorvane: <date time> <message>", and with verbose also
  // "DEBUG: quorvane: ...", each written whole.
  static DeviceLogger Stdout(bool verbose);
  static DeviceLogger Silent() { return {}; }
};

struct DeviceOptions {
  const Clock* clock = &SystemClock::Get();
  // The wall clock behind last_handshake_time; the system's when empty.
  std::function<std::chrono::system_clock::time_point()> wall_now;
  // No timer thread: timers fire only from RunDueTimers(). For tests on a FakeClock.
  bool manual_timers = false;
  // Queued handshake messages at which the device considers itself under load and answers
  // initiations and responses without a valid MAC2 with a cookie reply.
  size_t under_load_queue_len = 128;
  // Called when a valid initiation (its MAC1 checked and its sender's static key decrypted)
  // came from a key that is no peer here: the owner's configuration may be behind, and a peer
  // that just joined waits for it. Called for every such initiation, on the handshake thread,
  // without the key; it must return quickly (coalesce, not act) and not call back into the
  // device.
  std::function<void()> unknown_peer;
};

// Counters of what the engine dropped, for tests and debugging.
struct DeviceStats {
  uint64_t rx_dropped_short = 0;       // shorter than any message, or a wrong size
  uint64_t rx_dropped_type = 0;        // unknown message type
  uint64_t rx_dropped_mac = 0;         // handshake message with a bad MAC1
  uint64_t rx_dropped_handshake = 0;   // handshake message that did not authenticate
  uint64_t rx_dropped_queue_full = 0;  // handshake queue full
  uint64_t rx_dropped_no_keypair = 0;  // transport message for an unknown or expired key
  uint64_t rx_dropped_auth = 0;        // transport message that did not decrypt
  uint64_t rx_dropped_replay = 0;      // counter seen before or too old
  uint64_t rx_dropped_source = 0;      // decrypted packet from an address the peer may not use
  uint64_t rx_dropped_malformed = 0;   // decrypted content that is no IP packet
  uint64_t cookie_replies_sent = 0;
  uint64_t rate_limited = 0;          // initiations refused by the per-sender limit
  uint64_t tx_dropped_no_route = 0;   // no peer's allowed IPs contain the destination
  uint64_t tx_dropped_malformed = 0;  // not an IP packet, or too long
  uint64_t tx_send_errors = 0;        // the Bind refused a message
  uint64_t sessions = 0;              // handshakes and keypairs the index table names
};

// Why the engine dropped a packet or a message. Each reason counts in the DeviceStats field its
// row in kDropRows names, and its debug lines are rate-limited in a slot of its own (the one
// shared slot is marked there), so a flood of one kind hides neither another kind's count nor
// its line.
enum class DropReason : uint8_t {
  kShort,
  kType,
  kMac,
  kHandshake,
  kQueueFull,
  kNoKeypair,
  kAuth,
  kReplay,
  kSource,
  kRxMalformed,
  kRateLimited,
  kNoRoute,
  kTxMalformed,
  kSendError,
  kNoEndpoint,  // a data packet for a peer with no endpoint
  kTunWrite,    // the tunnel device refused decrypted packets
  kCount,       // not a reason: how many there are
};

struct DropRow {
  DropReason reason;
  uint64_t DeviceStats::*counter = nullptr;  // none: the drop is only logged
  DropReason log_slot = reason;              // whose once-a-second debug line it shares
};

// One row per DropReason, in its order.
inline constexpr DropRow kDropRows[] = {
    {DropReason::kShort, &DeviceStats::rx_dropped_short},
    {DropReason::kType, &DeviceStats::rx_dropped_type},
    {DropReason::kMac, &DeviceStats::rx_dropped_mac},
    {DropReason::kHandshake, &DeviceStats::rx_dropped_handshake},
    {DropReason::kQueueFull, &DeviceStats::rx_dropped_queue_full},
    {DropReason::kNoKeypair, &DeviceStats::rx_dropped_no_keypair},
    {DropReason::kAuth, &DeviceStats::rx_dropped_auth},
    {DropReason::kReplay, &DeviceStats::rx_dropped_replay},
    {DropReason::kSource, &DeviceStats::rx_dropped_source},
    {DropReason::kRxMalformed, &DeviceStats::rx_dropped_malformed},
    {DropReason::kRateLimited, &DeviceStats::rate_limited},
    {DropReason::kNoRoute, &DeviceStats::tx_dropped_no_route},
    {DropReason::kTxMalformed, &DeviceStats::tx_dropped_malformed},
    {DropReason::kSendError, &DeviceStats::tx_send_errors},
    // Not counted, and logged in kSendError's slot: both lines report a data packet that did
    // not leave, and one line a second covers the two.
    {DropReason::kNoEndpoint, nullptr, DropReason::kSendError},
    {DropReason::kTunWrite},
};

consteval bool DropRowsInOrder() {
  if (std::size(kDropRows) != static_cast<size_t>(DropReason::kCount)) return false;
  for (size_t i = 0; i < std::size(kDropRows); ++i) {
    if (static_cast<size_t>(kDropRows[i].reason) != i) return false;
  }
  return true;
}
static_assert(DropRowsInOrder(), "kDropRows: one row per DropReason, in the enum's order");

// One peer's figures as the device counts them: its public key, the wall-clock time of its
// last completed handshake (the epoch when there was none) and the bytes of WireGuard messages
// received from and sent to it.
struct PeerTraffic {
  PublicKey public_key{};
  std::chrono::system_clock::time_point last_handshake{};
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
};

class Device final : private PeerHost {
 public:
  // Takes ownership of tun and bind: the device closes both.
  static std::unique_ptr<Device> Create(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind,
                                        DeviceLogger logger, DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies the key=value lines of text in order. On an error the lines before it stay
  // applied; the error names the line, the key and (except for keys) the value.
  Result<void> IpcSet(std::string_view text) EXCLUDES(config_mu_);
  // The device and its peers as key=value lines.
  std::string IpcGet() EXCLUDES(config_mu_);
  Result<void> Up() EXCLUDES(config_mu_);
  Result<void> Down() EXCLUDES(config_mu_);
  // Idempotent. Afterwards IpcSet and Up fail and every thread of the device has ended.
  void Close() EXCLUDES(config_mu_);
  // The computer slept or the process stood still: every peer whose session may have ended
  // meanwhile starts a handshake now instead of at its next packet or timer. unseen is the time
  // this device's clock did not count (time asleep); see Peer::RenewAfterPause.
  void RenewSessions(Clock::Duration unseen) EXCLUDES(config_mu_);

  // Runs every timer whose deadline has passed on the device clock. Tests with manual_timers call
  // it after moving a FakeClock.
  void RunDueTimers() { timers_.RunDue(); }
  DeviceStats Stats() const;
  // Every peer's figures, in no particular order. Reads the peer list the packet paths read
  // and takes each peer's lock only to copy one time, so it neither waits for a configuration
  // change nor holds up a packet.
  std::vector<PeerTraffic> Traffic() const;
  bool IsUp() const { return up_.load(std::memory_order_acquire); }
  // Waits until the handshake thread has handled everything queued so far.
  void FlushHandshakeQueue() { handshakes_.Flush(); }

 private:
  Device(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind, DeviceLogger logger,
         DeviceOptions options);

  // --- Logging ---
  void Errorf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  __attribute__((format(printf, 2, 3))) void Debugf(const char* format, ...) const override;
  bool Verbose() const { return static_cast<bool>(logger_.verbose); }
  // Counts a drop for reason and, given what, logs what as a debug line unless the reason's
  // log slot took one less than a second ago, so a flood cannot flood the log.
  void Drop(DropReason reason, const char* what = nullptr) override;

  // --- Configuration (uapi.cc), with config_mu_ held ---
  Result<void> IpcSetLocked(std::string_view text) REQUIRES(config_mu_);
  Result<void> SetPrivateKeyLocked(const Key32& key) REQUIRES(config_mu_);
  Result<void> SetListenPortLocked(uint16_t port) REQUIRES(config_mu_);
  std::shared_ptr<Peer> LookupPeerLocked(const PublicKey& key) REQUIRES(config_mu_);
  void AddPeerLocked(const std::shared_ptr<Peer>& peer) REQUIRES(config_mu_);
  // Sends the first keepalive of every peer AddPeerLocked started, once routing is published.
  void SendPendingKeepalivesLocked() REQUIRES(config_mu_);
  void RemovePeerLocked(const std::shared_ptr<Peer>& peer) REQUIRES(config_mu_);
  void RemoveAllPeersLocked() REQUIRES(config_mu_);
  Result<void> OpenBindLocked() REQUIRES(config_mu_);
  void CloseBindLocked() REQUIRES(config_mu_);
  void DownLocked() REQUIRES(config_mu_);
  // Publishes the allowed-IPs table and the peer list to the packet paths.
  void PublishRoutingLocked() REQUIRES(config_mu_);

  // --- Routing (read on the packet paths without a lock) ---
  struct Routing {
    AllowedIps<Peer*> table;
    std::vector<std::shared_ptr<Peer>> peers;       // keeps every Peer* here alive
    std::unordered_map<std::string, Peer*> by_key;  // by public key bytes
  };
  // A packet thread's copy of the published routing, refreshed when the generation moves.
  struct RoutingView {
    std::shared_ptr<const Routing> routing;
    uint64_t generation = ~uint64_t{0};
  };
  const Routing& Routes(RoutingView& view);

  // --- Static identity ---
  // The private key and what derives from it, or nothing when none is set.
  using Identity = DeviceIdentity;
  std::shared_ptr<const Identity> GetIdentity() const override;

  // --- What peers use besides (PeerHost) ---
  std::chrono::system_clock::time_point WallNow() const override;
  // Asks the handshake thread to send peer an initiation.
  void QueueInitiation(const std::shared_ptr<Peer>& peer, bool is_retry) override;

  // --- Threads ---
  void RoutineReadFromTun();
  void RoutineTunEvents();
  void RoutineReceive(const ReceiveFunc& fn);
  void RoutineHandshake();
  TimerTime ScanTimers();

  // --- Receive paths (receive.cc) ---
  // A transport message of the batch at hand whose session checked out, waiting for the
  // batch's opening.
  struct ParkedTransport {
    IndexTable::Entry entry;
    uint64_t counter = 0;
    std::span<uint8_t> buf;
    size_t len = 0;
    const EndpointPtr* ep = nullptr;  // the receive thread's, valid for the batch
  };
  // The receive thread's reusable lists.
  struct ReceiveScratch {
    std::vector<ParkedTransport> parked;
    std::vector<AeadMessage> open;
    std::vector<std::span<uint8_t>> tun_out;
  };
  // Takes one batch from the bind: handshake messages to their queue, transport messages
  // opened together per session, their packets written to the tunnel.
  void ReceiveBatch(std::span<const std::span<uint8_t>> bufs, std::span<const size_t> sizes,
                    std::span<const EndpointPtr> eps, RoutingView& view, ReceiveScratch& scratch);
  void ReceiveMessage(std::span<uint8_t> buf, size_t len, const EndpointPtr& ep, TimerTime now,
                      ReceiveScratch& scratch);
  void ParkTransport(std::span<uint8_t> buf, size_t len, const EndpointPtr& ep, TimerTime now,
                     ReceiveScratch& scratch);
  // Opens the parked messages, each run of one session in one batch call, and delivers them.
  void OpenParked(TimerTime now, RoutingView& view, ReceiveScratch& scratch);
  void DeliverTransport(const ParkedTransport& t, TimerTime now, RoutingView& view,
                        std::vector<std::span<uint8_t>>& tun_out);
  void QueueHandshakeMessage(std::span<const uint8_t> msg, const EndpointPtr& ep);
  void HandleHandshakeMessage(std::span<const uint8_t> msg, const EndpointPtr& ep);
  void HandleInitiation(std::span<const uint8_t> msg, const EndpointPtr& ep);
  void HandleResponse(std::span<const uint8_t> msg, const EndpointPtr& ep);
  // Tells the owner (DeviceOptions::unknown_peer) of an initiation from an unknown key.
  void ReportUnknownPeer();
  void HandleCookieReply(std::span<const uint8_t> msg);
  // Counts a handshake that passed the MAC checks under load against its sender's bucket:
  // the endpoint's address, or cookie_name (its DstToBytes) when it has none.
  bool AllowUnderLoad(const Endpoint& ep, std::span<const uint8_t> cookie_name);
  // The handshake queue is long, or was less than a second ago.
  bool UnderLoad();

  // --- Send paths (send.cc) ---
  // The tunnel reader's reusable lists.
  struct SendScratch {
    std::vector<std::span<uint8_t>> bufs;
    std::vector<size_t> lens;
    std::vector<std::span<const uint8_t>> msgs;
  };
  // Sends each packet read from the tunnel to the peer that owns its destination.
  void RoutePackets(std::span<const std::span<uint8_t>> bufs, std::span<const size_t> lens,
                    RoutingView& view, SendScratch& scratch);

  const std::shared_ptr<TunDevice> tun_;
  const std::shared_ptr<Bind> bind_;
  const DeviceLogger logger_;
  const DeviceOptions options_;
  const Clock& clock_;

  // Configuration, serialised by config_mu_. The packet paths read only the atomics and the
  // published snapshots below.
  Mutex config_mu_;
  bool closed_ GUARDED_BY(config_mu_) = false;
  uint16_t listen_port_ GUARDED_BY(config_mu_) = 0;  // as configured
  uint16_t bound_port_ GUARDED_BY(config_mu_) = 0;   // as opened
  uint32_t fwmark_ GUARDED_BY(config_mu_) = 0;
  std::vector<std::thread> receive_threads_ GUARDED_BY(config_mu_);
  std::unordered_map<std::string, std::shared_ptr<Peer>> peers_ GUARDED_BY(config_mu_);
  uint64_t next_peer_seq_ GUARDED_BY(config_mu_) = 0;
  AllowedIps<Peer*> allowed_ips_ GUARDED_BY(config_mu_);  // master copy
  std::vector<std::shared_ptr<Peer>> keepalive_pending_ GUARDED_BY(config_mu_);
  std::atomic<bool> up_{false};
  std::atomic<int> mtu_{0};

  // What the packet paths see of the configuration, swapped whole under publish_mu_.
  mutable Mutex publish_mu_;
  std::shared_ptr<const Routing> routing_ GUARDED_BY(publish_mu_);
  std::shared_ptr<const Identity> identity_ GUARDED_BY(publish_mu_);
  std::atomic<uint64_t> routing_generation_{0};  // moves after routing_ changes

  IndexTable index_table_;

  // Incoming handshake messages and initiations to send, for the handshake thread.
  HandshakeQueue handshakes_;
  std::atomic<TimerTime> last_under_load_{0};

  CookieChecker cookie_checker_;
  Ratelimiter rate_limiter_;

  TimerLoop timers_;

  // Counters (see DeviceStats), and the time of the last debug line per log slot.
  std::array<std::atomic<uint64_t>, std::size(kDropRows)> drops_{};
  std::array<std::atomic<TimerTime>, std::size(kDropRows)> drop_logged_{};
  std::atomic<uint64_t> cookie_replies_sent_{0};

  std::thread tun_reader_;
  std::thread tun_events_;
  std::thread handshake_thread_;
};

}  // namespace qv::wg
