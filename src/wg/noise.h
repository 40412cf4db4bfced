// The Noise_IKpsk2 handshake and the keypairs it produces.
//
// Each peer has one Handshake. Its state moves
//
//   initiator:  kZeroed -> kCreatedInitiation -> kConsumedResponse -> (BeginSession) kZeroed
//   responder:  kZeroed -> kConsumedInitiation -> kCreatedResponse -> (BeginSession) kZeroed
//
// and Clear() returns it to kZeroed from anywhere. A new initiation may be created, or one
// consumed, in any state: the newer handshake replaces the one in progress.
//
// The functions here only compute: they neither send nor look at the clock on their own, and
// MAC1/MAC2 are added and checked by the cookie layer (cookie.h), on the message bytes. Inputs from
// the network give nullopt/false/nullptr when they do not authenticate; every intermediate secret
// is wiped on success and failure alike (Key32 wipes itself).
//
// Thread-safety: a Handshake has one mutex, held while it reads or commits its state, never
// while the caller does I/O. Different handshakes may be used from different threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "wg/crypto.h"
#include "wg/messages.h"
#include "wg/replay.h"
#include "wg/tai64n.h"

namespace qv::wg {

enum class HandshakeState {
  kZeroed,
  kCreatedInitiation,
  kConsumedInitiation,
  kCreatedResponse,
  kConsumedResponse,
};
std::string_view ToString(HandshakeState s);

// This device's static key pair.
struct StaticIdentity {
  Key32 private_key;
  PublicKey public_key{};

  // The identity of a private key (its public key computed).
  static Result<StaticIdentity> FromPrivateKey(const Key32& private_key);
};

// The symmetric state of one session: a sending and a receiving key with their counters, and
// the two indices that name the session on the wire (ours in the packets we receive, theirs in
// the packets we send). A responder must not send with a keypair until the initiator has shown
// it holds the same keys (its first data packet), or a replayed initiation could make us send
// under keys nobody can read.
class Keypair {
 public:
  Keypair(const Key32& send_key, const Key32& receive_key, uint32_t local_index,
          uint32_t remote_index, bool is_initiator, Clock::TimePoint created);
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;

  // Sealing and opening transport content; thread-safe, allocation-free.
  Aead& Sending() { return sending_; }
  Aead& Receiving() { return receiving_; }

  // Reserves the counter for the next packet sent; nullopt once kRejectAfterMessages counters
  // are used up. Lock-free.
  std::optional<uint64_t> NextSendCounter();
  // How many counters were reserved so far (for the rekey-after-messages rule).
  uint64_t SendCount() const { return send_counter_.load(std::memory_order_relaxed); }

  // Records the counter of a received packet that authenticated; false for a replay, a counter
  // older than the window, or one at or past kRejectAfterMessages.
  bool ValidateCounter(uint64_t counter);

  const uint32_t local_index;
  const uint32_t remote_index;
  const bool is_initiator;
  const Clock::TimePoint created;

 private:
  Aead sending_;
  Aead receiving_;
  std::atomic<uint64_t> send_counter_{0};
  Mutex replay_mu_;
  ReplayFilter replay_ GUARDED_BY(replay_mu_);
};

class Handshake {
 public:
  explicit Handshake(const PublicKey& remote_static);
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  // The peer's static public key; fixed for the handshake's life.
  const PublicKey& RemoteStatic() const { return remote_static_; }

  // The preshared key mixed in at the psk step; all zeros (the default) when none is set.
  void SetPresharedKey(const Key32& psk);

  HandshakeState State() const;
  // The index our last created message carried (what the peer's reply is addressed to).
  uint32_t LocalIndex() const;
  // The latest timestamp accepted from this peer's initiations.
  Tai64n LatestTimestamp() const;

  // Forgets the handshake in progress. Keeps the peer's key, the preshared key and the latest
  // timestamp (forgetting that would let an old initiation be replayed).
  void Clear();

  // Initiator: a new initiation with a new ephemeral key, carrying local_index and timestamp.
  // mac1 and mac2 are left zero. nullopt when local has no key or the peer's key is unusable
  // (a low-order point).
  std::optional<MessageInitiation> CreateInitiation(const StaticIdentity& local,
                                                    uint32_t local_index, const Tai64n& timestamp);

  // Responder, after ConsumeInitiation: the response, carrying local_index. nullopt unless the
  // state is kConsumedInitiation.
  std::optional<MessageResponse> CreateResponse(uint32_t local_index);

  // Initiator: takes a response addressed to our initiation. False (state unchanged) unless the
  // state is kCreatedInitiation, msg.receiver is our index and the response authenticates.
  bool ConsumeResponse(const MessageResponse& msg, const StaticIdentity& local);

  // Either side, once the handshake is complete (kConsumedResponse or kCreatedResponse):
  // derives the session's keypair and returns the handshake to kZeroed. nullptr otherwise.
  std::unique_ptr<Keypair> BeginSession(Clock::TimePoint now);

 private:
  friend Handshake* ConsumeInitiation(const MessageInitiation& msg, const StaticIdentity& local,
                                      const std::function<Handshake*(const PublicKey&)>& lookup);
  void ClearLocked();

  const PublicKey remote_static_;
  mutable std::mutex mu_;
  HandshakeState state_ = HandshakeState::kZeroed;
  Key32 preshared_key_;
  Key32 hash_;
  Key32 chaining_key_;
  Key32 local_ephemeral_;
  PublicKey remote_ephemeral_{};
  uint32_t local_index_ = 0;
  uint32_t remote_index_ = 0;
  Tai64n latest_timestamp_;
};

// Finds the handshake of the peer with this static public key, or nullptr. The device owns the
// peer table; the lookup may keep the peer alive for the caller (for instance by storing a
// shared pointer it captured) and must return a handshake that outlives the call.
using HandshakeLookup = std::function<Handshake*(const PublicKey&)>;

// Responder: authenticates an initiation to local, finds the initiator's handshake through
// lookup by the static key inside, checks that its timestamp is later than the last one
// accepted from that peer, and moves that handshake to kConsumedInitiation. Returns it, or
// nullptr (and changes nothing) for an initiation that fails any step.
Handshake* ConsumeInitiation(const MessageInitiation& msg, const StaticIdentity& local,
                             const HandshakeLookup& lookup);

}  // namespace qv::wg
