// One remote peer of the device: its configuration, its handshake, its keypairs, its staged
// packets and its timers.
//
// Locking: mu_ guards everything that is not atomic or const. It is held only to copy or
// swap state, never across encryption, a Bind call or a tunnel write. The handshake's
// public-key arithmetic runs on the device's handshake thread, outside mu_ where it can.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "wg/conn.h"
#include "wg/cookie.h"
#include "wg/crypto.h"
#include "wg/noise.h"
#include "wg/peer_host.h"
#include "wg/timers.h"

namespace qv::wg {

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(PeerHost& device, const wg::PublicKey& public_key, uint64_t seq);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const wg::PublicKey& PublicKey() const { return public_key_; }
  uint64_t Seq() const { return seq_; }
  bool Running() const { return running_.load(std::memory_order_acquire); }
  uint16_t PersistentKeepalive() const { return persistent_keepalive_.load(); }

  // --- Configuration (the device's configuration lock held) ---
  void SetPresharedKey(const Key32& key);
  void SetEndpoint(EndpointPtr ep);
  // Returns the previous interval.
  uint16_t SetPersistentKeepalive(uint16_t seconds);
  void Start();
  // Stops the timers, drops every key and staged packet. The peer can Start again.
  void Stop();
  // For IpcGet.
  struct Snapshot {
    Key32 preshared_key;
    std::string endpoint;  // empty when none
    std::chrono::system_clock::time_point last_handshake{};
    uint64_t tx_bytes = 0;
    uint64_t rx_bytes = 0;
    uint16_t persistent_keepalive = 0;
  };
  Snapshot Get() const;
  // For the agent's status: the last handshake and the byte counts, without the secrets Get
  // copies.
  struct Traffic {
    std::chrono::system_clock::time_point last_handshake{};  // the epoch: none yet
    uint64_t rx_bytes = 0;
    uint64_t tx_bytes = 0;
  };
  Traffic GetTraffic() const;
  // The device's private key changed: the handshake in progress and the sessions made with
  // the old key are void.
  void ExpireKeys();

  // --- Send side (send.cc) ---
  // Encrypts each packet bufs[i][kHeadroom, kHeadroom + lens[i]) in place and sends them, or
  // stages copies when no keypair can carry them. Each buffer has kTailroom bytes after its
  // packet. msgs is the caller's scratch space.
  void SendPackets(std::span<const std::span<uint8_t>> bufs, std::span<const size_t> lens,
                   std::vector<std::span<const uint8_t>>& msgs);
  // Sends a keepalive, or the staged packets instead when there are any.
  void SendKeepalive();
  // Sends what is staged if a keypair is usable, else asks for a handshake.
  void SendStaged();
  // Builds and sends an initiation; on the handshake thread. A retry keeps the attempt count.
  void SendInitiation(bool is_retry);

  // Asks for a handshake unless one went out less than REKEY_TIMEOUT ago. A retry keeps the
  // count of attempts; anything else starts it again.
  void RequestHandshake(bool is_retry);
  // After a pause: starts a handshake now when there is no session, or when the current one is
  // due for renewal once the unseen time (which this device's clock did not count) is added to
  // its age. The peer's side of an old session has likely timed out, and traffic would otherwise
  // wait for the next packet to notice, or for the keepalive timers on a clock that slept.
  void RenewAfterPause(Clock::Duration unseen);

  // --- Receive side, called by the device ---
  // A transport message under kp authenticated and passed the replay check: roams to its
  // endpoint, confirms a next keypair and keeps the session fresh.
  void ReceivedTransport(const std::shared_ptr<Keypair>& kp, const EndpointPtr& ep, TimerTime now);
  // The endpoint of an authenticated packet: later messages go there.
  void Roam(const EndpointPtr& ep);
  void AddRxBytes(uint64_t n) { rx_bytes_.fetch_add(n, std::memory_order_relaxed); }

  // --- Handshake (the device's handshake thread) ---
  // Our handshake with this peer: ConsumeInitiation finds it here.
  wg::Handshake& Handshake() { return handshake_; }
  // An initiation from this peer was consumed: answer it and derive the next keypair.
  void AnswerInitiation(const EndpointPtr& ep, size_t msg_len);
  // A response to our initiation: derive the current keypair and confirm it at once.
  // False when the response does not authenticate.
  bool CompleteHandshake(const MessageResponse& msg, const EndpointPtr& ep, size_t msg_len);
  bool ConsumeCookieReply(const MessageCookieReply& msg) { return cookie_.ConsumeReply(msg); }
  // Refuses initiations that arrive faster than the protocol allows; true when this one may
  // be consumed.
  bool InitiationAllowed(TimerTime now) const;
  void InitiationConsumed(TimerTime now) { last_initiation_consumed_.store(now); }

  // --- Timer events: the packet paths report, these arm and cancel ---
  void OnDataSent();
  void OnDataReceived();
  void OnAnyAuthenticatedPacketSent();
  void OnAnyAuthenticatedPacketReceived();
  void OnAnyAuthenticatedPacketTraversal();
  void OnHandshakeInitiated();
  void OnHandshakeComplete();
  void OnSessionDerived();
  // Runs the expired timers; returns the earliest remaining deadline or 0.
  TimerTime RunTimers(TimerTime now);

  // Space the send path needs around a packet in its buffer.
  static constexpr size_t kHeadroom = kMessageTransportHeaderSize;
  static constexpr size_t kTailroom = kPaddingMultiple + kAuthTagSize;
  static constexpr size_t kMaxStaged = 128;

 private:
  struct Staged {
    std::vector<uint8_t> buf;  // kHeadroom + packet + kTailroom
    size_t len = 0;            // the packet's length
  };

  // The current keypair when it may still send, else null. mu_ held.
  const std::shared_ptr<Keypair>* SendKeypairLocked(TimerTime now) const REQUIRES(mu_);
  // Takes up to want nonces from kp; returns how many, the first in first. mu_ held.
  static size_t ReserveNoncesLocked(Keypair& kp, size_t want, uint64_t& first);
  // Builds the transport message around each bufs[i][kHeadroom, kHeadroom + lens[i]) in place,
  // under the nonces from first on, and appends those that sealed to msgs.
  void SealAll(Keypair& kp, uint64_t first, std::span<const std::span<uint8_t>> bufs,
               std::span<const size_t> lens, std::vector<std::span<const uint8_t>>& msgs);
  // Sends sealed messages to ep in Bind-sized batches; data says whether any carried a packet.
  void Transmit(std::span<const std::span<const uint8_t>> msgs, const EndpointPtr& ep, bool data);
  void KeepKeyFreshSending(const Keypair& kp, TimerTime now);
  void StageLocked(std::span<const uint8_t> packet) REQUIRES(mu_);
  // Drops every keypair and the handshake state. mu_ held; collects the indexes to release.
  void ZeroKeysLocked(std::vector<uint32_t>& released) REQUIRES(mu_);
  void ZeroKeys();
  // Installs a fresh keypair; mu_ held. Collects the indexes to release.
  void AddKeypairLocked(const std::shared_ptr<Keypair>& kp, std::vector<uint32_t>& released)
      REQUIRES(mu_);
  void ReleaseIndexes(const std::vector<uint32_t>& released);
  // Sends a handshake message and counts it.
  void SendHandshakeMessage(std::span<const uint8_t> msg, const EndpointPtr& ep);
  EndpointPtr CurrentEndpoint() const;
  TimerTime Now() const;
  TimerTime Jitter() const;

  void ExpiredRetransmitHandshake();
  void ExpiredSendKeepalive();
  void ExpiredNewHandshake();
  void ExpiredZeroKeyMaterial();
  void ExpiredPersistentKeepalive();

  PeerHost& dev_;  // the device, as far as a peer may see it
  const wg::PublicKey public_key_;
  const uint64_t seq_;  // creation order, for a stable IpcGet

  mutable Mutex mu_;
  EndpointPtr endpoint_ GUARDED_BY(mu_);
  Key32 preshared_key_ GUARDED_BY(mu_);
  wg::Handshake handshake_;                       // its own lock
  CookieGenerator cookie_;                        // its own lock
  uint32_t handshake_index_ GUARDED_BY(mu_) = 0;  // registered for handshake_
  std::shared_ptr<Keypair> previous_ GUARDED_BY(mu_);
  std::shared_ptr<Keypair> current_ GUARDED_BY(mu_);
  std::shared_ptr<Keypair> next_ GUARDED_BY(mu_);
  std::deque<Staged> staged_ GUARDED_BY(mu_);
  std::vector<std::vector<uint8_t>> spare_ GUARDED_BY(mu_);  // staged buffers for reuse
  bool flushing_ GUARDED_BY(mu_) = false;                    // a thread is sending staged_
  TimerTime last_sent_handshake_ GUARDED_BY(mu_) = 0;
  int handshake_attempts_ GUARDED_BY(mu_) = 0;
  std::chrono::system_clock::time_point last_handshake_ GUARDED_BY(mu_){};

  std::atomic<bool> running_{false};
  std::atomic<uint16_t> persistent_keepalive_{0};
  std::atomic<uint64_t> tx_bytes_{0};
  std::atomic<uint64_t> rx_bytes_{0};
  std::atomic<bool> sent_lastminute_handshake_{false};
  std::atomic<bool> need_another_keepalive_{false};
  std::atomic<TimerTime> last_initiation_consumed_{0};
  // Plain copies of endpoint_, current_ and next_, so the receive path can tell "unchanged"
  // without mu_. Only compared, never followed.
  std::atomic<const Endpoint*> endpoint_raw_{nullptr};
  std::atomic<const Keypair*> current_raw_{nullptr};
  std::atomic<const Keypair*> next_raw_{nullptr};

  LazyTimer retransmit_handshake_;
  LazyTimer send_keepalive_;
  LazyTimer new_handshake_;
  LazyTimer zero_key_material_;
  LazyTimer persistent_keepalive_timer_;
};

}  // namespace qv::wg
