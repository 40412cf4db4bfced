#include "wg/noise.h"

#include <cstring>

namespace qv::wg {
namespace {

std::span<const uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The chaining key and hash every handshake starts from: C = Hash(Construction),
// H = Hash(C || Identifier).
struct InitialState {
  Key32 chaining_key;
  Key32 hash;
  InitialState() {
    Blake2s(chaining_key.Span(), {Span(kConstruction)});
    Blake2s(hash.Span(), {chaining_key.Span(), Span(kIdentifier)});
  }
};

const InitialState& Initial() {
  static const InitialState kInitial;
  return kInitial;
}

// H = Hash(H || data)
void MixHash(Key32& hash, std::span<const uint8_t> data) {
  Blake2s(hash.Span(), {hash.Span(), data});
}

// The starting state of a handshake whose responder has static key responder_static.
void InitState(Key32& chaining_key, Key32& hash, const PublicKey& responder_static) {
  chaining_key = Initial().chaining_key.Clone();
  hash = Initial().hash.Clone();
  MixHash(hash, responder_static);
}

}  // namespace

std::string_view ToString(HandshakeState s) {
  switch (s) {
    case HandshakeState::kZeroed:
      return "zeroed";
    case HandshakeState::kCreatedInitiation:
      return "created initiation";
    case HandshakeState::kConsumedInitiation:
      return "consumed initiation";
    case HandshakeState::kCreatedResponse:
      return "created response";
    case HandshakeState::kConsumedResponse:
      return "consumed response";
  }
  return "unknown";
}

Result<StaticIdentity> StaticIdentity::FromPrivateKey(const Key32& private_key) {
  auto pub = X25519Public(private_key);
  if (!pub) return Fail(pub.error());
  StaticIdentity id;
  id.private_key = private_key.Clone();
  id.public_key = *pub;
  return id;
}

Keypair::Keypair(const Key32& send_key, const Key32& receive_key, uint32_t local_index_in,
                 uint32_t remote_index_in, bool is_initiator_in, Clock::TimePoint created_in)
    : local_index(local_index_in),
      remote_index(remote_index_in),
      is_initiator(is_initiator_in),
      created(created_in),
      sending_(send_key),
      receiving_(receive_key) {}

std::optional<uint64_t> Keypair::NextSendCounter() {
  uint64_t n = send_counter_.fetch_add(1, std::memory_order_relaxed);
  if (n >= kRejectAfterMessages) {
    // Keep the counter pinned so it cannot wrap around after 2^64 further calls.
    send_counter_.store(kRejectAfterMessages, std::memory_order_relaxed);
    return std::nullopt;
  }
  return n;
}

bool Keypair::ValidateCounter(uint64_t counter) {
  MutexLock lock(replay_mu_);
  return replay_.ValidateCounter(counter);
}

Handshake::Handshake(const PublicKey& remote_static) : remote_static_(remote_static) {}

void Handshake::SetPresharedKey(const Key32& psk) {
  std::lock_guard lock(mu_);
  preshared_key_ = psk.Clone();
}

HandshakeState Handshake::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

uint32_t Handshake::LocalIndex() const {
  std::lock_guard lock(mu_);
  return local_index_;
}

Tai64n Handshake::LatestTimestamp() const {
  std::lock_guard lock(mu_);
  return latest_timestamp_;
}

void Handshake::Clear() {
  std::lock_guard lock(mu_);
  ClearLocked();
}

void Handshake::ClearLocked() {
  state_ = HandshakeState::kZeroed;
  hash_.Clear();
  chaining_key_.Clear();
  local_ephemeral_.Clear();
  Wipe(remote_ephemeral_.data(), remote_ephemeral_.size());
  local_index_ = 0;
  remote_index_ = 0;
}

std::optional<MessageInitiation> Handshake::CreateInitiation(const StaticIdentity& local,
                                                             uint32_t local_index,
                                                             const Tai64n& timestamp) {
  if (local.private_key.IsZero()) return std::nullopt;
  MessageInitiation msg{};
  msg.type = static_cast<uint32_t>(MessageType::kInitiation);
  msg.sender = local_index;

  Key32 chaining_key, hash, key;
  InitState(chaining_key, hash, remote_static_);

  // e
  Key32 ephemeral = GeneratePrivateKey();
  auto ephemeral_public = X25519Public(ephemeral);
  if (!ephemeral_public) return std::nullopt;
  msg.ephemeral = *ephemeral_public;
  Kdf1(chaining_key, chaining_key, msg.ephemeral);
  MixHash(hash, msg.ephemeral);

  // es
  auto es = X25519(ephemeral, remote_static_);
  if (!es) return std::nullopt;
  Kdf2(chaining_key, key, chaining_key, es->Span());

  // s
  if (!AeadSeal(key, 0, local.public_key, msg.encrypted_static, hash.Span())) return std::nullopt;
  MixHash(hash, msg.encrypted_static);

  // ss
  auto ss = X25519(local.private_key, remote_static_);
  if (!ss) return std::nullopt;
  Kdf2(chaining_key, key, chaining_key, ss->Span());

  // {t}
  if (!AeadSeal(key, 0, timestamp.Bytes(), msg.encrypted_timestamp, hash.Span())) {
    return std::nullopt;
  }
  MixHash(hash, msg.encrypted_timestamp);

  std::lock_guard lock(mu_);
  hash_ = std::move(hash);
  chaining_key_ = std::move(chaining_key);
  local_ephemeral_ = std::move(ephemeral);
  Wipe(remote_ephemeral_.data(), remote_ephemeral_.size());
  local_index_ = local_index;
  remote_index_ = 0;
  state_ = HandshakeState::kCreatedInitiation;
  return msg;
}

Handshake* ConsumeInitiation(const MessageInitiation& msg, const StaticIdentity& local,
                             const HandshakeLookup& lookup) {
  if (local.private_key.IsZero()) return nullptr;
  if (msg.type != static_cast<uint32_t>(MessageType::kInitiation)) return nullptr;

  Key32 chaining_key, hash, key;
  InitState(chaining_key, hash, local.public_key);

  // e
  Kdf1(chaining_key, chaining_key, msg.ephemeral);
  MixHash(hash, msg.ephemeral);

  // es
  auto es = X25519(local.private_key, msg.ephemeral);
  if (!es) return nullptr;
  Kdf2(chaining_key, key, chaining_key, es->Span());

  // s
  PublicKey initiator_static{};
  if (!AeadOpen(key, 0, msg.encrypted_static, initiator_static, hash.Span())) return nullptr;
  MixHash(hash, msg.encrypted_static);
  Handshake* hs = lookup(initiator_static);
  if (hs == nullptr) return nullptr;

  // ss
  auto ss = X25519(local.private_key, initiator_static);
  if (!ss) return nullptr;
  Kdf2(chaining_key, key, chaining_key, ss->Span());

  // {t}
  uint8_t timestamp_bytes[Tai64n::kSize];
  if (!AeadOpen(key, 0, msg.encrypted_timestamp, timestamp_bytes, hash.Span())) return nullptr;
  const Tai64n timestamp(timestamp_bytes);
  MixHash(hash, msg.encrypted_timestamp);

  std::lock_guard lock(hs->mu_);
  // A timestamp no later than the last accepted one is a replay (or an initiator whose clock
  // went back); either way it must not restart the session.
  if (timestamp <= hs->latest_timestamp_) return nullptr;
  hs->latest_timestamp_ = timestamp;
  hs->hash_ = std::move(hash);
  hs->chaining_key_ = std::move(chaining_key);
  hs->local_ephemeral_.Clear();
  hs->remote_ephemeral_ = msg.ephemeral;
  hs->remote_index_ = msg.sender;
  hs->local_index_ = 0;
  hs->state_ = HandshakeState::kConsumedInitiation;
  return hs;
}

std::optional<MessageResponse> Handshake::CreateResponse(uint32_t local_index) {
  std::lock_guard lock(mu_);
  if (state_ != HandshakeState::kConsumedInitiation) return std::nullopt;
  MessageResponse msg{};
  msg.type = static_cast<uint32_t>(MessageType::kResponse);
  msg.sender = local_index;
  msg.receiver = remote_index_;

  Key32 chaining_key = chaining_key_.Clone(), hash = hash_.Clone(), key, tau;

  // e
  Key32 ephemeral = GeneratePrivateKey();
  auto ephemeral_public = X25519Public(ephemeral);
  if (!ephemeral_public) return std::nullopt;
  msg.ephemeral = *ephemeral_public;
  Kdf1(chaining_key, chaining_key, msg.ephemeral);
  MixHash(hash, msg.ephemeral);

  // ee
  auto ee = X25519(ephemeral, remote_ephemeral_);
  if (!ee) return std::nullopt;
  Kdf1(chaining_key, chaining_key, ee->Span());

  // se
  auto se = X25519(ephemeral, remote_static_);
  if (!se) return std::nullopt;
  Kdf1(chaining_key, chaining_key, se->Span());

  // psk
  Kdf3(chaining_key, tau, key, chaining_key, preshared_key_.Span());
  MixHash(hash, tau.Span());

  // {}
  if (!AeadSeal(key, 0, {}, msg.encrypted_nothing, hash.Span())) return std::nullopt;
  MixHash(hash, msg.encrypted_nothing);

  hash_ = std::move(hash);
  chaining_key_ = std::move(chaining_key);
  local_index_ = local_index;
  state_ = HandshakeState::kCreatedResponse;
  return msg;
}

bool Handshake::ConsumeResponse(const MessageResponse& msg, const StaticIdentity& local) {
  if (local.private_key.IsZero()) return false;
  if (msg.type != static_cast<uint32_t>(MessageType::kResponse)) return false;

  // Copy what the computation needs, then work without the lock (three X25519 operations);
  // the state is checked again before committing.
  Key32 chaining_key, hash, ephemeral, psk;
  {
    std::lock_guard lock(mu_);
    if (state_ != HandshakeState::kCreatedInitiation || msg.receiver != local_index_) return false;
    chaining_key = chaining_key_.Clone();
    hash = hash_.Clone();
    ephemeral = local_ephemeral_.Clone();
    psk = preshared_key_.Clone();
  }
  Key32 key, tau;

  // e
  Kdf1(chaining_key, chaining_key, msg.ephemeral);
  MixHash(hash, msg.ephemeral);

  // ee
  auto ee = X25519(ephemeral, msg.ephemeral);
  if (!ee) return false;
  Kdf1(chaining_key, chaining_key, ee->Span());

  // se
  auto se = X25519(local.private_key, msg.ephemeral);
  if (!se) return false;
  Kdf1(chaining_key, chaining_key, se->Span());

  // psk
  Kdf3(chaining_key, tau, key, chaining_key, psk.Span());
  MixHash(hash, tau.Span());

  // {}
  if (!AeadOpen(key, 0, msg.encrypted_nothing, {}, hash.Span())) return false;
  MixHash(hash, msg.encrypted_nothing);

  std::lock_guard lock(mu_);
  // Another initiation may have replaced ours meanwhile (it would carry a new index and
  // ephemeral key); this response then answers a handshake that no longer exists.
  if (state_ != HandshakeState::kCreatedInitiation || msg.receiver != local_index_ ||
      !ConstantTimeEqual(ephemeral.Span(), local_ephemeral_.Span())) {
    return false;
  }
  hash_ = std::move(hash);
  chaining_key_ = std::move(chaining_key);
  local_ephemeral_.Clear();
  remote_index_ = msg.sender;
  state_ = HandshakeState::kConsumedResponse;
  return true;
}

std::unique_ptr<Keypair> Handshake::BeginSession(Clock::TimePoint now) {
  std::lock_guard lock(mu_);
  if (state_ != HandshakeState::kConsumedResponse && state_ != HandshakeState::kCreatedResponse) {
    return nullptr;
  }
  const bool initiator = state_ == HandshakeState::kConsumedResponse;
  // The initiator sends with the first key and receives with the second; the responder the
  // other way round.
  Key32 first, second;
  Kdf2(first, second, chaining_key_, {});
  auto keypair =
      initiator ? std::make_unique<Keypair>(first, second, local_index_, remote_index_, true, now)
                : std::make_unique<Keypair>(second, first, local_index_, remote_index_, false, now);
  ClearLocked();
  return keypair;
}

}  // namespace qv::wg
