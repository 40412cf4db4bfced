/*
 * Drives one peer's WireGuard handshakes, session keys and timers. A request to renew a session
 * passes from RequestHandshake through the device's queue to SendInitiation; the reply enters at
 * CompleteHandshake, while a peer's own initiation is answered by AnswerInitiation. Both ends
 * derive a keypair and place it in the previous, current and next slots guarded by mu_. Packet
 * events arm or cancel the five timers, and RunTimers fires the due ones, which send keepalives,
 * retry or wipe keys. Index table entries to drop are collected under mu_ and removed after it is
 * released.
 */
#include "wg/peer.h"

#include <algorithm>

#include "wg/device.h"
#include "wg/tai64n.h"

namespace qv::wg {

namespace {

// How often one peer may have an initiation consumed: faster ones are a replay flood, and each
// costs two X25519 operations.
constexpr std::chrono::milliseconds kHandshakeInitiationRate{20};

}  // namespace

Peer::Peer(PeerHost& device, const wg::PublicKey& public_key, uint64_t seq)
    : dev_(device),
      public_key_(public_key),
      seq_(seq),
      handshake_(public_key),
      cookie_(device.DeviceClock()) {
  cookie_.Init(public_key);
}

Peer::~Peer() = default;

TimerTime Peer::Now() const { return dev_.Timers().Now(); }

// The jitter only keeps peers' retries from falling into step; nobody gains by predicting it.
// It is drawn each time data goes out after an answer came in, where the strong source's lock
// and entropy polling (several system calls a draw) showed in the send path's profile, so it
// comes from a per-thread generator (splitmix64) seeded once from that source.
TimerTime Peer::Jitter() const {
  // One state per thread, so drawing needs no lock; the seeding lambda runs once, at the thread's
  // first call.
  thread_local uint64_t state = [] {
    uint64_t seed = 0;
    RandomBytes(std::span(reinterpret_cast<uint8_t*>(&seed), sizeof seed));
    return seed;
  }();
  state += 0x9E3779B97F4A7C15u;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  z ^= z >> 31;
  // The remainder lies between 0 and one unit below kRekeyTimeoutJitterMax, so jitter can only
  // lengthen a deadline.
  return static_cast<TimerTime>(z % static_cast<uint64_t>(ToTimerTime(kRekeyTimeoutJitterMax)));
}

EndpointPtr Peer::CurrentEndpoint() const {
  MutexLock lock(mu_);
  return endpoint_;
}

// --- Configuration -----------------------------------------------------------------------------

void Peer::SetPresharedKey(const Key32& key) {
  handshake_.SetPresharedKey(key);
  MutexLock lock(mu_);
  preshared_key_ = key.Clone();
}

void Peer::SetEndpoint(EndpointPtr ep) {
  MutexLock lock(mu_);
  // The raw copy must be taken before the move below, which leaves ep empty.
  endpoint_raw_.store(ep.get(), std::memory_order_relaxed);
  endpoint_ = std::move(ep);
}

uint16_t Peer::SetPersistentKeepalive(uint16_t seconds) {
  // A new nonzero interval arms nothing here: the timer is next set by
  // OnAnyAuthenticatedPacketTraversal, which reads the value afresh. Only zero acts at once, by
  // cancelling the timer.
  uint16_t old = persistent_keepalive_.exchange(seconds);
  if (seconds == 0) persistent_keepalive_timer_.Del();
  return old;
}

void Peer::Start() {
  if (Running()) return;
  {
    MutexLock lock(mu_);
    handshake_attempts_ = 0;
    last_sent_handshake_ = 0;  // the first initiation may go at once
  }
  sent_lastminute_handshake_.store(false);
  // Set last, with release order: a thread that sees Running() true through its acquire load also
  // sees the counters reset above.
  running_.store(true, std::memory_order_release);
}

void Peer::Stop() {
  // Cleared before the timers are cancelled, because the events that arm timers test Running()
  // first; in the other order a packet could arm one again right after its Del.
  running_.store(false, std::memory_order_release);
  retransmit_handshake_.Del();
  send_keepalive_.Del();
  new_handshake_.Del();
  zero_key_material_.Del();
  persistent_keepalive_timer_.Del();
  std::vector<uint32_t> released;
  {
    MutexLock lock(mu_);
    ZeroKeysLocked(released);
    staged_.clear();
  }
  ReleaseIndexes(released);
}

Peer::Snapshot Peer::Get() const {
  Snapshot s;
  MutexLock lock(mu_);
  s.preshared_key = preshared_key_.Clone();
  if (endpoint_) s.endpoint = endpoint_->DstToString();
  s.last_handshake = last_handshake_;
  s.tx_bytes = tx_bytes_.load(std::memory_order_relaxed);
  s.rx_bytes = rx_bytes_.load(std::memory_order_relaxed);
  s.persistent_keepalive = persistent_keepalive_.load(std::memory_order_relaxed);
  return s;
}

Peer::Traffic Peer::GetTraffic() const {
  Traffic t;
  t.rx_bytes = rx_bytes_.load(std::memory_order_relaxed);
  t.tx_bytes = tx_bytes_.load(std::memory_order_relaxed);
  MutexLock lock(mu_);
  t.last_handshake = last_handshake_;
  return t;
}

void Peer::ExpireKeys() {
  std::vector<uint32_t> released;
  {
    MutexLock lock(mu_);
    ZeroKeysLocked(released);
    // Forgets the last send time, so that an initiation made with the old key does not hold back
    // the next one for kRekeyTimeout.
    last_sent_handshake_ = 0;
  }
  ReleaseIndexes(released);
}

// --- Keypairs ------------------------------------------------------------------------------------

void Peer::ZeroKeysLocked(std::vector<uint32_t>& released) {
  handshake_.Clear();
  // Index 0 stands for "none registered", here and wherever handshake_index_ is tested.
  if (handshake_index_ != 0) released.push_back(handshake_index_);
  handshake_index_ = 0;
  for (auto* slot : {&previous_, &current_, &next_}) {
    if (*slot) released.push_back((*slot)->local_index);
    slot->reset();
  }
  // The raw copies are cleared together with the slots, since a later keypair could be allocated
  // at the same address and compare equal to a stale one.
  current_raw_.store(nullptr, std::memory_order_relaxed);
  next_raw_.store(nullptr, std::memory_order_relaxed);
}

void Peer::ZeroKeys() {
  std::vector<uint32_t> released;
  {
    MutexLock lock(mu_);
    ZeroKeysLocked(released);
  }
  ReleaseIndexes(released);
}

void Peer::ReleaseIndexes(const std::vector<uint32_t>& released) {
  for (uint32_t index : released) dev_.Indexes().Remove(index);
}

// An initiator may use a session as soon as the response arrives. A responder must wait for
// the initiator's first transport message under it: until then the initiator might not have
// the keys (the response may be lost, or the initiation may have been a replay), so the new
// session waits in next_ and the old current_ keeps sending.
void Peer::AddKeypairLocked(const std::shared_ptr<Keypair>& kp, std::vector<uint32_t>& released) {
  auto release = [&](std::shared_ptr<Keypair>& slot) {
    if (slot) released.push_back(slot->local_index);
    slot.reset();
  };
  // With A, B and C in previous, current and next, a new initiator keypair D gives C, D and empty,
  // releasing A and B. Had next been empty, the result would be B, D and empty, releasing only A.
  if (kp->is_initiator) {
    if (next_) {
      // An unconfirmed session of ours as responder becomes the previous one: packets under
      // it may still arrive.
      release(previous_);
      previous_ = std::move(next_);
      release(current_);
    } else {
      release(previous_);
      previous_ = std::move(current_);
    }
    current_ = kp;
  } else {
    // As responder, A, B, C plus a new D becomes empty, B, D: A and C are released and B goes on
    // sending until ReceivedTransport sees a packet under D.
    release(next_);
    next_ = kp;
    release(previous_);
  }
  current_raw_.store(current_.get(), std::memory_order_relaxed);
  next_raw_.store(next_.get(), std::memory_order_relaxed);
}

void Peer::ReceivedTransport(const std::shared_ptr<Keypair>& kp, const EndpointPtr& ep,
                             TimerTime now) {
  Roam(ep);
  bool confirmed = false;
  // This lock-free comparison spares mu_ for ordinary packets. It is only a hint: several threads
  // may pass it for the same keypair, so next_ is compared again under the lock and just one of
  // them promotes it and sets confirmed.
  if (next_raw_.load(std::memory_order_relaxed) == kp.get()) {
    std::vector<uint32_t> released;
    {
      MutexLock lock(mu_);
      if (next_ == kp) {
        // Only the oldest session loses its index. The one that was current moves to previous and
        // stays registered, so late packets under it can still be matched.
        if (previous_) released.push_back(previous_->local_index);
        previous_ = std::move(current_);
        current_ = std::move(next_);
        current_raw_.store(current_.get(), std::memory_order_relaxed);
        next_raw_.store(nullptr, std::memory_order_relaxed);
        confirmed = true;
      }
    }
    ReleaseIndexes(released);
  }
  // Done after mu_ is released because OnHandshakeComplete takes it itself. For a responder this
  // is the moment the handshake counts as complete.
  if (confirmed) {
    OnHandshakeComplete();
    SendStaged();
  }
  // The initiator renews a session nearing its end before the responder would have to: a
  // responder never initiates on age alone.
  if (current_raw_.load(std::memory_order_relaxed) == kp.get() && kp->is_initiator &&
      now - ToTimerTime(kp->created) >= ToTimerTime(kRekeyAfterTimeReceiving) &&
      !sent_lastminute_handshake_.exchange(true)) {
    // The exchange stands last in the condition, so the flag is set only when the other tests
    // hold. It then stays set until a handshake completes or the peer is started, which keeps
    // every further packet of an ageing session from asking again.
    RequestHandshake(false);
  }
}

void Peer::Roam(const EndpointPtr& ep) {
  // An empty ep keeps the known endpoint, and an unchanged one returns without touching mu_, the
  // usual case for a steady stream of packets.
  if (!ep || endpoint_raw_.load(std::memory_order_relaxed) == ep.get()) return;
  MutexLock lock(mu_);
  endpoint_raw_.store(ep.get(), std::memory_order_relaxed);
  endpoint_ = ep;
}

// --- Handshake ---------------------------------------------------------------------------------

void Peer::RequestHandshake(bool is_retry) {
  if (!Running()) return;
  {
    MutexLock lock(mu_);
    // The count restarts even if the rate limit below then stops the request, so new demand gives
    // a running series of retries its full number of attempts again.
    if (!is_retry) handshake_attempts_ = 0;
    if (last_sent_handshake_ != 0 && Now() - last_sent_handshake_ < ToTimerTime(kRekeyTimeout)) {
      return;
    }
  }
  // Queued outside mu_. Two callers can both get this far, since the send time is not stamped
  // here; SendInitiation repeats the check and stamps it under one lock.
  dev_.QueueInitiation(shared_from_this(), is_retry);
}

void Peer::RenewAfterPause(Clock::Duration unseen) {
  if (!Running()) return;
  bool renew;
  {
    MutexLock lock(mu_);
    // Unseen time is added to the age the clock shows: a session 100 s old by the clock after 30 s
    // unseen counts as 130 s old.
    renew = !current_ || Now() + ToTimerTime(unseen) - ToTimerTime(current_->created) >=
                             ToTimerTime(kRekeyAfterTime);
  }
  if (!renew) return;
  dev_.Debugf("Starting a handshake after a pause, since the session may have ended meanwhile");
  RequestHandshake(false);
}

bool Peer::InitiationAllowed(TimerTime now) const {
  TimerTime last = last_initiation_consumed_.load();
  // Zero means no initiation was consumed yet. The comparison is strict: after one at 1000 ms,
  // another at 1020 ms is refused and one at 1021 ms allowed. This only tests; the time moves on
  // when InitiationConsumed is called.
  return last == 0 || now - last > ToTimerTime(kHandshakeInitiationRate);
}

void Peer::SendHandshakeMessage(std::span<const uint8_t> msg, const EndpointPtr& ep) {
  if (!ep) {
    dev_.Debugf("Failed to send handshake message: no known endpoint for peer");
    return;
  }
  std::span<const uint8_t> bufs[] = {msg};
  if (auto r = dev_.DeviceBind().Send(bufs, ep); !r) {
    dev_.Drop(DropReason::kSendError);
    dev_.Debugf("Failed to send handshake message: %s", r.error().c_str());
    return;
  }
  // Reached only when Send succeeded, so failed messages are not counted as traffic.
  tx_bytes_.fetch_add(msg.size(), std::memory_order_relaxed);
}

void Peer::SendInitiation(bool is_retry) {
  if (!Running()) return;
  {
    MutexLock lock(mu_);
    if (!is_retry) handshake_attempts_ = 0;
    TimerTime now = Now();
    if (last_sent_handshake_ != 0 && now - last_sent_handshake_ < ToTimerTime(kRekeyTimeout)) {
      return;
    }
    // Stamped under the same lock as the check, so of several queued initiations only the first
    // goes on to build a message.
    last_sent_handshake_ = now;
  }
  auto id = dev_.GetIdentity();
  if (!id->set) {
    dev_.Debugf("Not sending handshake initiation: the device has no private key");
    return;
  }
  dev_.Debugf("Sending handshake initiation");
  // The index is registered first because the message is built with it; a failure to build must
  // remove it again, or the entry would stay behind.
  const uint32_t index = dev_.Indexes().New(shared_from_this());
  auto wall = dev_.WallNow();
  auto msg = handshake_.CreateInitiation(id->id, index, Tai64n::FromTime(wall));
  if (!msg) {
    dev_.Indexes().Remove(index);
    dev_.Debugf("Failed to create handshake initiation");
    return;
  }
  // The MACs cover the message's other bytes, so they are added once it is complete and nothing
  // may change it afterwards.
  cookie_.AddMacs(*msg);
  uint32_t old_index;
  EndpointPtr ep;
  {
    MutexLock lock(mu_);
    // The new index replaces that of an earlier unanswered initiation, which is removed below once
    // mu_ is free.
    old_index = handshake_index_;
    handshake_index_ = index;
    last_sent_handshake_ = Now();
    ep = endpoint_;
  }
  if (old_index != 0) dev_.Indexes().Remove(old_index);
  // If Stop had already wiped the keys, it could not have seen the index stored just above;
  // ZeroKeys wipes again and releases it.
  if (!Running()) {  // Stop ran meanwhile
    ZeroKeys();
    return;
  }
  OnAnyAuthenticatedPacketTraversal();
  OnAnyAuthenticatedPacketSent();
  SendHandshakeMessage(AsBytes(*msg), ep);
  // Runs whether or not the message went out, so a missing endpoint or a send error is retried by
  // the timer like a lost packet.
  OnHandshakeInitiated();
}

void Peer::AnswerInitiation(const EndpointPtr& ep, size_t msg_len) {
  Roam(ep);
  rx_bytes_.fetch_add(msg_len, std::memory_order_relaxed);
  OnAnyAuthenticatedPacketReceived();
  OnAnyAuthenticatedPacketTraversal();
  dev_.Debugf("Sending handshake response");
  const uint32_t index = dev_.Indexes().New(shared_from_this());
  auto msg = handshake_.CreateResponse(index);
  if (!msg) {
    dev_.Indexes().Remove(index);
    return;
  }
  cookie_.AddMacs(*msg);
  std::shared_ptr<Keypair> kp = handshake_.BeginSession(dev_.DeviceClock().Now());
  if (!kp) {
    dev_.Indexes().Remove(index);
    return;
  }
  // The index announced in the response now leads to the session, so it must stay registered for
  // as long as the keypair sits in a slot.
  dev_.Indexes().SetKeypair(index, kp);
  std::vector<uint32_t> released;
  EndpointPtr to;
  {
    MutexLock lock(mu_);
    // An initiation of our own that is still waiting gives up its index here.
    if (handshake_index_ != 0) released.push_back(handshake_index_);
    handshake_index_ = 0;
    AddKeypairLocked(kp, released);
    // A response counts as a handshake sent: RequestHandshake and SendInitiation hold back for
    // kRekeyTimeout after it, which keeps both sides from starting handshakes at each other.
    last_sent_handshake_ = Now();
    to = endpoint_;
  }
  ReleaseIndexes(released);
  // Stop may have run meanwhile and missed what was just installed.
  if (!Running()) {
    ZeroKeys();
    return;
  }
  // OnHandshakeComplete is not called here, because the initiator has yet to prove that it has the
  // keys; ReceivedTransport does it on the first packet.
  OnSessionDerived();
  OnAnyAuthenticatedPacketTraversal();
  OnAnyAuthenticatedPacketSent();
  SendHandshakeMessage(AsBytes(*msg), to);
}

bool Peer::CompleteHandshake(const MessageResponse& msg, const EndpointPtr& ep, size_t msg_len) {
  auto id = dev_.GetIdentity();
  if (!id->set || !handshake_.ConsumeResponse(msg, id->id)) return false;
  Roam(ep);
  rx_bytes_.fetch_add(msg_len, std::memory_order_relaxed);
  dev_.Debugf("Received handshake response");
  std::shared_ptr<Keypair> kp = handshake_.BeginSession(dev_.DeviceClock().Now());
  if (kp) {
    dev_.Indexes().SetKeypair(kp->local_index, kp);
    std::vector<uint32_t> released;
    {
      MutexLock lock(mu_);
      // The index passes from the handshake to the keypair, so it is cleared without being
      // released. Left set, it would be removed by the next initiation while the session still
      // uses it.
      if (handshake_index_ == kp->local_index) handshake_index_ = 0;
      AddKeypairLocked(kp, released);
    }
    ReleaseIndexes(released);
    if (!Running()) {  // Stop ran meanwhile
      ZeroKeys();
      return true;
    }
    OnSessionDerived();
    OnHandshakeComplete();
    // Either the staged packets confirm the session, or a keepalive does.
    SendKeepalive();
  }
  OnAnyAuthenticatedPacketReceived();
  OnAnyAuthenticatedPacketTraversal();
  return true;
}

// --- Timers ------------------------------------------------------------------------------------

void Peer::OnDataSent() {
  // An armed timer is left alone, so the wait runs from the first data packet that got no answer;
  // pushing it back on each send would let a steady sender never notice a silent peer.
  if (!Running() || new_handshake_.Pending()) return;
  new_handshake_.ModIfIdle(dev_.Timers(),
                           Now() + ToTimerTime(kKeepaliveTimeout + kRekeyTimeout) + Jitter());
}

void Peer::OnDataReceived() {
  if (!Running()) return;
  // Already armed: the keepalive it sends answers this packet too, and one more follows.
  if (send_keepalive_.Pending() ||
      !send_keepalive_.ModIfIdle(dev_.Timers(), Now() + ToTimerTime(kKeepaliveTimeout))) {
    need_another_keepalive_.store(true, std::memory_order_relaxed);
  }
}

void Peer::OnAnyAuthenticatedPacketSent() { send_keepalive_.Del(); }

void Peer::OnAnyAuthenticatedPacketReceived() { new_handshake_.Del(); }

void Peer::OnAnyAuthenticatedPacketTraversal() {
  uint16_t interval = persistent_keepalive_.load(std::memory_order_relaxed);
  if (interval == 0 || !Running()) return;
  // Mod moves the deadline with each authenticated packet in either direction, so the timer runs
  // out only after a full interval without such traffic.
  persistent_keepalive_timer_.Mod(dev_.Timers(),
                                  Now() + ToTimerTime(std::chrono::seconds(interval)));
}

void Peer::OnHandshakeInitiated() {
  if (!Running()) return;
  retransmit_handshake_.Mod(dev_.Timers(), Now() + ToTimerTime(kRekeyTimeout) + Jitter());
}

void Peer::OnHandshakeComplete() {
  retransmit_handshake_.Del();
  sent_lastminute_handshake_.store(false);
  auto wall = dev_.WallNow();
  MutexLock lock(mu_);
  handshake_attempts_ = 0;
  last_handshake_ = wall;
}

void Peer::OnSessionDerived() {
  if (!Running()) return;
  // Each new session pushes the wipe back, so it happens only when no further session is derived
  // for three times kRejectAfterTime.
  zero_key_material_.Mod(dev_.Timers(), Now() + ToTimerTime(kRejectAfterTime * 3));
}

TimerTime Peer::RunTimers(TimerTime now) {
  if (!Running()) return 0;
  if (retransmit_handshake_.TakeIfDue(now)) ExpiredRetransmitHandshake();
  if (send_keepalive_.TakeIfDue(now)) ExpiredSendKeepalive();
  if (new_handshake_.TakeIfDue(now)) ExpiredNewHandshake();
  if (zero_key_material_.TakeIfDue(now)) ExpiredZeroKeyMaterial();
  if (persistent_keepalive_timer_.TakeIfDue(now)) ExpiredPersistentKeepalive();
  // Deadlines are collected after the handlers have run, since these may arm timers again. Zero
  // means not armed: deadlines of 0, 700, 0, 500 and 0 give 500.
  TimerTime next = 0;
  for (const LazyTimer* t : {&retransmit_handshake_, &send_keepalive_, &new_handshake_,
                             &zero_key_material_, &persistent_keepalive_timer_}) {
    TimerTime due = t->Due();
    if (due != 0 && (next == 0 || due < next)) next = due;
  }
  return next;
}

// Initiations go out 5 s (plus jitter) apart; the timer of the kMaxTimerHandshakes-th one
// running out, 90 s after the first was sent, ends the attempt.
void Peer::ExpiredRetransmitHandshake() {
  int attempts;
  bool give_up;
  {
    MutexLock lock(mu_);
    // The first initiation is not counted, hence the + 1. With a limit of 3, two expiries raise
    // the count to 1 and 2 and retry, and the third sees 2 + 1 >= 3 and gives up, after three
    // initiations in all.
    give_up = handshake_attempts_ + 1 >= kMaxTimerHandshakes;
    if (!give_up) ++handshake_attempts_;
    attempts = handshake_attempts_;
  }
  if (give_up) {
    dev_.Debugf("Handshake did not complete after %d attempts, giving up", kMaxTimerHandshakes);
    send_keepalive_.Del();
    // Packets waiting for a session that is not coming are dropped, and what is left of the
    // failed exchange is wiped a while later.
    {
      MutexLock lock(mu_);
      staged_.clear();
    }
    // ModIfIdle keeps a wipe that is already scheduled, so a failed handshake does not prolong the
    // life of older keys.
    zero_key_material_.ModIfIdle(dev_.Timers(), Now() + ToTimerTime(kRejectAfterTime * 3));
    return;
  }
  dev_.Debugf("Handshake did not complete after %d seconds, retrying (try %d)",
              static_cast<int>(kRekeyTimeout.count()), attempts + 1);
  if (auto ep = CurrentEndpoint()) ep->ClearSrc();
  // Passing true keeps the count; with false it would restart at every retry and the limit would
  // never be reached.
  RequestHandshake(true);
}

void Peer::ExpiredSendKeepalive() {
  SendKeepalive();
  // Reads and clears the flag in one step, so data that arrived while the timer was armed earns
  // exactly one more keepalive.
  if (need_another_keepalive_.exchange(false))
    send_keepalive_.Mod(dev_.Timers(), Now() + ToTimerTime(kKeepaliveTimeout));
}

void Peer::ExpiredNewHandshake() {
  dev_.Debugf("Retrying handshake because we stopped hearing back after %d seconds",
              static_cast<int>((kKeepaliveTimeout + kRekeyTimeout).count()));
  if (auto ep = CurrentEndpoint()) ep->ClearSrc();
  RequestHandshake(false);
}

void Peer::ExpiredZeroKeyMaterial() {
  dev_.Debugf("Removing all keys, since we haven't received a new one in %d seconds",
              static_cast<int>((kRejectAfterTime * 3).count()));
  ZeroKeys();
}

void Peer::ExpiredPersistentKeepalive() {
  // Tests the interval again, as it may have been set to zero after the timer was taken as due.
  if (persistent_keepalive_.load() != 0) SendKeepalive();
}

}  // namespace qv::wg
