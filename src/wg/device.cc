/*
 * Runs a WireGuard device, moving packets between a TUN interface and a UDP bind and holding the
 * keys, peers and routes. One thread reads the TUN, one watches its events, one works off the
 * handshake queue, and each receive function of an open bind gets a thread of its own.
 * Configuration lives under config_mu_, which methods ending in Locked expect the caller to hold.
 * Other threads use the routing and identity snapshots, which are replaced whole under
 * publish_mu_, so a change to the peers or allowed IPs reaches them only after
 * PublishRoutingLocked. Up and Down may alternate; Close is final.
 */
#include "wg/device.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "base/encoding.h"
#include "base/log.h"
#include "wg/packet_buffers.h"
#include "wg/peer.h"

namespace qv::wg {

namespace {

// How long the device counts as under load after its handshake queue was last seen long.
constexpr std::chrono::seconds kUnderLoadAfterTime{1};
// Pause after a failed receive or tunnel read, so a broken source cannot spin a core.
constexpr std::chrono::milliseconds kErrorPause{333};

// Formats into a stack buffer first and goes to the heap only when the text does not fit: 255
// characters fit in small with the final zero, 256 do not. A formatting error gives an empty
// string.
std::string Vformat(const char* format, va_list args) {
  va_list copy;
  // The first vsnprintf uses args up, so a second pass needs its own copy. Each return path must
  // end that copy.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, args);
  if (n < 0) {
    va_end(copy);
    return {};
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(copy);
    return std::string(small, static_cast<size_t>(n));
  }
  // One byte more than the text, for the zero vsnprintf writes; the resize below cuts it off
  // again.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, copy);
  va_end(copy);
  big.resize(static_cast<size_t>(n));
  return big;
}

// The raw 32 bytes as a map key, zero bytes included. It is not printable text.
std::string PeerKeyString(const PublicKey& k) { return std::string(k.begin(), k.end()); }

}  // namespace

DeviceLogger DeviceLogger::Stdout(bool verbose) {
  // The shared line logger: a thread-safe local time, and each line in one write.
  auto sink = [](const char* tag) {
    auto log = std::make_shared<Logger>(stdout, tag);
    // The closure owns its Logger through the shared pointer, so the logger lives as long as any
    // copy of the sink.
    return [log](std::string_view message) { log->Log(message); };
  };
  DeviceLogger l;
  l.errors = sink("ERROR: ");
  // Without this the verbose sink stays empty, which Debugf and Drop take as a sign to skip the
  // message.
  if (verbose) l.verbose = sink("DEBUG: ");
  return l;
}

std::unique_ptr<Device> Device::Create(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind,
                                       DeviceLogger logger, DeviceOptions options) {
  return std::unique_ptr<Device>(
      new Device(std::move(tun), std::move(bind), std::move(logger), std::move(options)));
}

// The base is initialised before the members, so it reads options.clock and bind before they are
// moved from. It also gets references to members that do not exist yet and may only keep them.
// clock_ comes from options_, because options has been moved from by then.
Device::Device(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind, DeviceLogger logger,
               DeviceOptions options)
    : PeerHost(*options.clock, timers_, *bind, mtu_, index_table_),
      tun_(std::move(tun)),
      bind_(std::move(bind)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      clock_(*options_.clock),
      routing_(std::make_shared<Routing>()),
      identity_(std::make_shared<Identity>()),
      cookie_checker_(clock_),
      rate_limiter_(clock_),
      timers_(clock_, [this] { return ScanTimers(); }) {
  // Without an answer from the TUN the device starts with 1420; a later kMtuUpdate event can still
  // correct it.
  if (auto mtu = tun_->Mtu()) {
    mtu_.store(*mtu);
  } else {
    Errorf("Trouble determining MTU, assuming default: %s", mtu.error().c_str());
    mtu_.store(1420);
  }
  // The threads start last because they use the members and the MTU set above.
  tun_reader_ = std::thread([this] { RoutineReadFromTun(); });
  tun_events_ = std::thread([this] { RoutineTunEvents(); });
  handshake_thread_ = std::thread([this] { RoutineHandshake(); });
  if (!options_.manual_timers) timers_.Start();
}

Device::~Device() { Close(); }

// --- Logging ---------------------------------------------------------------------------------

void Device::Errorf(const char* format, ...) const {
  // Checked before formatting, so a device without this sink spends nothing on the text.
  if (!logger_.errors) return;
  va_list args;
  va_start(args, format);
  std::string msg = Vformat(format, args);
  va_end(args);
  logger_.errors(msg);
}

void Device::Debugf(const char* format, ...) const {
  if (!logger_.verbose) return;
  va_list args;
  va_start(args, format);
  std::string msg = Vformat(format, args);
  va_end(args);
  logger_.verbose(msg);
}

// Counts the drop and, if what is given, logs it at most about once a second per log slot; reasons
// with the same slot share that limit. A null what only counts. kDropRows is indexed by reason, so
// its rows must stand in the order of DropReason.
void Device::Drop(DropReason reason, const char* what) {
  drops_[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  if (what == nullptr || !logger_.verbose) return;
  std::atomic<TimerTime>& last =
      drop_logged_[static_cast<size_t>(kDropRows[static_cast<size_t>(reason)].log_slot)];
  TimerTime now = timers_.Now();
  TimerTime prev = last.load(std::memory_order_relaxed);
  if (prev != 0 && now - prev < ToTimerTime(std::chrono::seconds(1))) return;
  // When several threads get past the time check together, only the one whose exchange succeeds
  // logs; the others find last already changed.
  if (!last.compare_exchange_strong(prev, now, std::memory_order_relaxed)) return;
  logger_.verbose(what);
}

// --- Life cycle --------------------------------------------------------------------------------

Result<void> Device::Up() {
  // A second Up on a running device does nothing and succeeds. If the bind cannot be opened, the
  // device stays down and no peer is started.
  MutexLock lock(config_mu_);
  if (closed_) return Fail("device closed");
  if (IsUp()) return Ok();
  Debugf("Device starting");
  CloseBindLocked();
  if (auto r = OpenBindLocked(); !r) return r;
  // Set once the bind is open and before the peers start, so the keepalives sent below go out on a
  // device that counts as up.
  up_.store(true, std::memory_order_release);
  for (auto& [key, peer] : peers_) {
    peer->Start();
    if (peer->PersistentKeepalive() != 0) peer->SendKeepalive();
  }
  Debugf("Device started");
  return Ok();
}

// Passes the unseen pause on to each peer; on a device that is down it does nothing.
void Device::RenewSessions(Clock::Duration unseen) {
  MutexLock lock(config_mu_);
  if (!IsUp()) return;
  for (auto& [key, peer] : peers_) peer->RenewAfterPause(unseen);
}

Result<void> Device::Down() {
  MutexLock lock(config_mu_);
  if (closed_) return Fail("device closed");
  DownLocked();
  return Ok();
}

// The flag goes first, so the TUN reader discards what it reads from then on. Closing the bind
// joins the receive threads, so none of them is still running when the peers are stopped.
void Device::DownLocked() {
  if (!IsUp()) return;
  Debugf("Device closing");
  up_.store(false, std::memory_order_release);
  CloseBindLocked();
  for (auto& [key, peer] : peers_) peer->Stop();
  Debugf("Device closed");
}

// Must not be called from one of the device's own threads, as it joins them. closed_ is set first,
// so later calls to Up and Down fail and a second Close returns at once.
void Device::Close() {
  {
    MutexLock lock(config_mu_);
    if (closed_) return;
    closed_ = true;
    DownLocked();
    CloseBindLocked();  // also when the device was never up: the bind is ours to close
    // The TUN reader and the event thread leave their loops only when the closed TUN tells them
    // to, so this has to come before the joins below.
    if (auto r = tun_->Close(); !r) Errorf("Failed to close TUN device: %s", r.error().c_str());
    RemoveAllPeersLocked();
    // Publishes an empty table, so the snapshot no longer keeps the removed peers alive.
    PublishRoutingLocked();
  }
  if (tun_reader_.joinable()) tun_reader_.join();
  if (tun_events_.joinable()) tun_events_.join();
  // Makes Pop return false, which ends the handshake thread. The queue is cleared only after the
  // join, when that thread can hold no job.
  handshakes_.Stop();
  if (handshake_thread_.joinable()) handshake_thread_.join();
  handshakes_.Clear();
  timers_.Stop();
  index_table_.Clear();
}

Result<void> Device::OpenBindLocked() {
  auto opened = bind_->Open(listen_port_);
  if (!opened) return Wrap("open bind", opened.error());
  // A mark of 0 means none is set. If setting one fails, the bind is closed again before any
  // receive thread exists, so the caller has nothing to undo.
  if (fwmark_ != 0) {
    if (auto r = bind_->SetMark(fwmark_); !r) {
      (void)bind_->Close();
      return Wrap("set fwmark", r.error());
    }
  }
  // The port the bind reports, which can differ from listen_port_ when that is 0 and the system
  // picks one.
  bound_port_ = opened->port;
  for (ReceiveFunc& fn : opened->fns) {
    // Each thread owns its receive function; the reference RoutineReceive takes points into the
    // thread's own closure.
    receive_threads_.emplace_back([this, fn = std::move(fn)] { RoutineReceive(fn); });
  }
  Debugf("UDP bind has been updated");
  return Ok();
}

// Joins the receive threads while config_mu_ is held, so code running on them must not take that
// lock or both sides would wait for ever. With no threads running, the loop does nothing.
void Device::CloseBindLocked() {
  if (auto r = bind_->Close(); !r) Debugf("Failed to close bind: %s", r.error().c_str());
  // Every receive function now returns the closed error, which ends its thread.
  for (std::thread& t : receive_threads_) t.join();
  receive_threads_.clear();
  bound_port_ = 0;
}

// --- Configuration helpers -------------------------------------------------------------------

std::shared_ptr<const Device::Identity> Device::GetIdentity() const {
  MutexLock lock(publish_mu_);
  return identity_;
}

Result<void> Device::SetPrivateKeyLocked(const Key32& key) {
  auto old = GetIdentity();
  // Setting the same key again changes nothing, so running sessions survive it.
  if (old->set && ConstantTimeEqual(old->id.private_key.Span(), key.Span())) return Ok();
  auto id = std::make_shared<Identity>();
  // An all-zero key means no key: id stays unset and is published like that.
  if (!key.IsZero()) {
    auto made = StaticIdentity::FromPrivateKey(key);
    if (!made) return Fail(made.error());
    id->id = std::move(*made);
    id->set = true;
    // A peer with our own key could only ever talk to itself.
    if (auto self = LookupPeerLocked(id->id.public_key)) RemovePeerLocked(self);
  }
  {
    // publish_mu_ is held just for the swap; deriving the public key and removing the peer happen
    // before it.
    MutexLock lock(publish_mu_);
    identity_ = id;
  }
  cookie_checker_.Init(id->id.public_key);
  // Sessions made under the old key end; new handshakes may start at once.
  for (auto& [k, peer] : peers_) peer->ExpireKeys();
  return Ok();
}

// On a running device the bind is closed and opened again on the new port. While the device is
// down the port is only remembered for the next Up.
Result<void> Device::SetListenPortLocked(uint16_t port) {
  listen_port_ = port;
  if (!IsUp()) return Ok();
  CloseBindLocked();
  return OpenBindLocked();
}

std::shared_ptr<Peer> Device::LookupPeerLocked(const PublicKey& key) {
  auto it = peers_.find(PeerKeyString(key));
  return it == peers_.end() ? nullptr : it->second;
}

void Device::AddPeerLocked(const std::shared_ptr<Peer>& peer) {
  peers_[PeerKeyString(peer->PublicKey())] = peer;
  if (IsUp()) {
    // A peer that arrives while the device runs starts at once; its keepalive finds no
    // session and so starts the handshake. The keepalive waits until the configuration call
    // has published its routing once, so the reply finds the peer, and a text that adds
    // thousands of peers copies the routing table once rather than once per peer.
    peer->Start();
    // SendPendingKeepalivesLocked sends these and empties the list.
    keepalive_pending_.push_back(peer);
  }
}

// Call it after PublishRoutingLocked, or a reply could arrive before the receive threads can find
// the peer.
void Device::SendPendingKeepalivesLocked() {
  for (const auto& peer : keepalive_pending_) {
    if (peer->Running()) peer->SendKeepalive();  // a later block of the text may remove it
  }
  keepalive_pending_.clear();
}

// allowed_ips_ refers to peers by plain pointer, so the entries must go before the peer can be
// destroyed. Packet threads may still see the peer in the old snapshot until the routing is
// published again.
void Device::RemovePeerLocked(const std::shared_ptr<Peer>& peer) {
  peer->Stop();
  allowed_ips_.RemoveValue(peer.get());
  peers_.erase(PeerKeyString(peer->PublicKey()));
}

void Device::RemoveAllPeersLocked() {
  // Does the work of RemovePeerLocked without its erase, which would invalidate the loop's
  // iterator.
  for (auto& [k, peer] : peers_) {
    peer->Stop();
    allowed_ips_.RemoveValue(peer.get());
  }
  peers_.clear();
}

// Builds a complete new snapshot outside publish_mu_ and then swaps it in. The table and by_key
// hold plain pointers; the shared pointers in peers keep those valid as long as the snapshot
// lives.
void Device::PublishRoutingLocked() {
  auto r = std::make_shared<Routing>();
  r->table = allowed_ips_;
  r->peers.reserve(peers_.size());
  for (auto& [k, peer] : peers_) {
    r->peers.push_back(peer);
    r->by_key.emplace(k, peer.get());
  }
  MutexLock lock(publish_mu_);
  routing_ = std::move(r);
  // Raised while the lock is held, so a reader in Routes gets a pointer and a generation that
  // belong together.
  routing_generation_.fetch_add(1, std::memory_order_release);
}

// While nothing has changed, a packet thread pays one atomic load and no lock. A view belongs to
// one thread, and the returned reference holds until the next call with the same view.
const Device::Routing& Device::Routes(RoutingView& view) {
  uint64_t gen = routing_generation_.load(std::memory_order_acquire);
  if (gen != view.generation) {
    MutexLock lock(publish_mu_);
    view.routing = routing_;
    // Read again under the lock, as another publish may have come in since the first load. The
    // lock gives the ordering, so relaxed is enough.
    view.generation = routing_generation_.load(std::memory_order_relaxed);
  }
  return *view.routing;
}

std::string Device::IpcGet() {
  MutexLock lock(config_mu_);
  std::string out;
  char line[256];  // room for every number at its widest
  auto id = GetIdentity();
  if (id->set) out += "private_key=" + HexEncode(id->id.private_key.Span()) + "\n";
  // While up, the port really in use is reported; while down, the configured one. A port of 0 is
  // left out.
  uint16_t port = IsUp() ? bound_port_ : listen_port_;
  if (port != 0) {
    std::snprintf(line, sizeof line, "listen_port=%u\n", unsigned{port});
    out += line;
  }
  if (fwmark_ != 0) {
    std::snprintf(line, sizeof line, "fwmark=%u\n", unsigned{fwmark_});
    out += line;
  }
  std::vector<std::shared_ptr<Peer>> peers;
  peers.reserve(peers_.size());
  for (auto& [k, peer] : peers_) peers.push_back(peer);
  // Sorted by Seq, so the order of the text does not depend on how peers_ stores its keys.
  std::sort(peers.begin(), peers.end(),
            [](const auto& a, const auto& b) { return a->Seq() < b->Seq(); });
  for (const auto& peer : peers) {
    Peer::Snapshot s = peer->Get();
    out += "public_key=" + HexEncode(peer->PublicKey()) + "\n";
    out += "preshared_key=" + HexEncode(s.preshared_key.Span()) + "\n";
    out += "protocol_version=1\n";
    if (!s.endpoint.empty()) out += "endpoint=" + s.endpoint + "\n";
    // Splits the time into whole seconds and the rest: 1.5 s after the epoch gives sec=1 and
    // nsec=500000000.
    auto since = s.last_handshake.time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nsecs = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    std::snprintf(line, sizeof line,
                  "last_handshake_time_sec=%lld\nlast_handshake_time_nsec=%lld\n"
                  "tx_bytes=%llu\nrx_bytes=%llu\npersistent_keepalive_interval=%u\n",
                  static_cast<long long>(secs.count()), static_cast<long long>(nsecs.count()),
                  static_cast<unsigned long long>(s.tx_bytes),
                  static_cast<unsigned long long>(s.rx_bytes), unsigned{s.persistent_keepalive});
    out += line;
    for (const IpPrefix& p : allowed_ips_.EntriesFor(peer.get())) {
      out += "allowed_ip=" + p.ToString() + "\n";
    }
  }
  return out;
}

DeviceStats Device::Stats() const {
  DeviceStats s;
  for (const DropRow& row : kDropRows) {
    // counter points to a member of DeviceStats; a reason whose row has none is left out of the
    // result. The counters are read one by one, so they need not all belong to the same moment.
    if (row.counter != nullptr) s.*row.counter = drops_[static_cast<size_t>(row.reason)].load();
  }
  s.cookie_replies_sent = cookie_replies_sent_.load();
  s.sessions = index_table_.Size();
  return s;
}

std::chrono::system_clock::time_point Device::WallNow() const {
  return options_.wall_now ? options_.wall_now() : std::chrono::system_clock::now();
}

// --- Threads ---------------------------------------------------------------------------------

void Device::RoutineTunEvents() {
  // Ends when NextEvent returns nothing. Up and down events are only logged and do not change the
  // device's state.
  while (auto ev = tun_->NextEvent()) {
    switch (*ev) {
      case TunEvent::kMtuUpdate:
        if (auto mtu = tun_->Mtu()) {
          // exchange returns the old value, so an event that repeats the same MTU logs nothing.
          if (*mtu != mtu_.exchange(*mtu)) Debugf("MTU updated: %d", *mtu);
        } else {
          Errorf("Failed to load updated MTU of device: %s", mtu.error().c_str());
        }
        break;
      case TunEvent::kUp:
        Debugf("Interface up requested");
        break;
      case TunEvent::kDown:
        Debugf("Interface down requested");
        break;
    }
  }
}

void Device::RoutineReadFromTun() {
  const size_t batch = std::max<size_t>(tun_->BatchSize(), 1);
  // Room for the message header in front and the padding and tag behind every packet, so
  // the whole message is built in the buffer the packet was read into.
  constexpr size_t kPacketRoom = kMaxContentSize - kPaddingMultiple;
  const PacketBuffers store(batch, Peer::kHeadroom + kPacketRoom + Peer::kTailroom);
  const std::vector<std::span<uint8_t>> whole = store.Spans();
  std::vector<std::span<uint8_t>> reads(batch);
  // The TUN is offered the buffer without its tailroom, so a packet cannot fill the space kept for
  // padding and tag.
  for (size_t i = 0; i < batch; ++i) reads[i] = whole[i].first(Peer::kHeadroom + kPacketRoom);
  std::vector<size_t> sizes(batch);
  RoutingView view;
  SendScratch scratch;
  scratch.bufs.reserve(batch);
  scratch.lens.reserve(batch);
  scratch.msgs.reserve(batch);
  for (;;) {
    auto n = tun_->Read(reads, sizes, Peer::kHeadroom);
    if (!n) {
      if (Is(n.error(), ErrClosed())) return;
      if (logger_.errors) Errorf("Failed to read packet from TUN device: %s", n.error().c_str());
      // A tenth of the pause for a receive error: 333 ms / 10 is 33 ms in whole milliseconds.
      std::this_thread::sleep_for(kErrorPause / 10);
      continue;
    }
    // Packets read while the device is down are thrown away, but reading goes on, so the thread
    // still notices when the TUN is closed.
    if (!IsUp()) continue;
    const size_t got = std::min(*n, batch);
    RoutePackets(std::span(whole).first(got), std::span(sizes).first(got), view, scratch);
  }
}

// Runs once per receive function and lives as long as the bind is open: a closed error ends it,
// while other errors pause and retry. Buffers, endpoints and scratch space are reused from batch
// to batch.
void Device::RoutineReceive(const ReceiveFunc& fn) {
  const size_t batch = std::max<size_t>(bind_->BatchSize(), 1);
  const PacketBuffers store(batch, kMaxMessageSize);
  const std::vector<std::span<uint8_t>> packets = store.Spans();
  std::vector<size_t> sizes(batch);
  std::vector<EndpointPtr> eps(batch);
  ReceiveScratch scratch;
  scratch.parked.reserve(batch);
  scratch.open.reserve(batch);
  scratch.tun_out.reserve(batch);
  RoutingView view;
  for (;;) {
    auto n = fn(packets, sizes, eps);
    if (!n) {
      if (Is(n.error(), ErrClosed())) return;
      Debugf("Failed to receive packet: %s", n.error().c_str());
      std::this_thread::sleep_for(kErrorPause);
      continue;
    }
    if (*n == 0) {
      // The bind's path went quiet: the pages the last burst reached go back until it wakes.
      store.Release();
      continue;
    }
    const size_t got = std::min(*n, batch);
    ReceiveBatch(std::span(packets).first(got), std::span(sizes).first(got),
                 std::span(eps).first(got), view, scratch);
  }
}

void Device::QueueHandshakeMessage(std::span<const uint8_t> msg, const EndpointPtr& ep) {
  if (!handshakes_.PushMessage(msg, ep)) Drop(DropReason::kQueueFull);
}

void Device::QueueInitiation(const std::shared_ptr<Peer>& peer, bool is_retry) {
  handshakes_.PushInitiation(peer, is_retry);
}

// True while the queue is at or over its limit, and for one second after that was last seen. If
// the limit was reached at 10.0 s and the queue then empties, 10.9 s still counts and 11.0 s does
// not. A stored time of 0 means it has not happened yet.
bool Device::UnderLoad() {
  TimerTime now = timers_.Now();
  size_t queued = handshakes_.Length();
  if (queued >= options_.under_load_queue_len) {
    last_under_load_.store(now, std::memory_order_relaxed);
    return true;
  }
  TimerTime last = last_under_load_.load(std::memory_order_relaxed);
  return last != 0 && now - last < ToTimerTime(kUnderLoadAfterTime);
}

void Device::RoutineHandshake() {
  HandshakeQueue::Job job;
  while (handshakes_.Pop(job)) {
    // The peer may have been stopped while the job waited, so Running is asked again here.
    if (job.initiate && job.initiate->Running()) job.initiate->SendInitiation(job.is_retry);
    if (job.has_message) HandleHandshakeMessage(job.Message(), job.from);
    handshakes_.Done(job);
  }
}

// Works on the routing snapshot without config_mu_, so it does not wait for a configuration change
// in progress. The shared pointer keeps the listed peers alive while their counters are read.
std::vector<PeerTraffic> Device::Traffic() const {
  std::shared_ptr<const Routing> routing;
  {
    MutexLock lock(publish_mu_);
    routing = routing_;
  }
  std::vector<PeerTraffic> out;
  out.reserve(routing->peers.size());
  for (const auto& peer : routing->peers) {
    const Peer::Traffic t = peer->GetTraffic();
    out.push_back({peer->PublicKey(), t.last_handshake, t.rx_bytes, t.tx_bytes});
  }
  return out;
}

// Runs the due timers of each peer in the snapshot and returns the earliest next deadline, or 0 if
// there is none. Peers answering 0, 500 and 300 give 300.
TimerTime Device::ScanTimers() {
  std::shared_ptr<const Routing> routing;
  {
    MutexLock lock(publish_mu_);
    routing = routing_;
  }
  TimerTime now = timers_.Now();
  TimerTime next = 0;
  for (const auto& peer : routing->peers) {
    TimerTime t = peer->RunTimers(now);
    if (t != 0 && (next == 0 || t < next)) next = t;
  }
  return next;
}

}  // namespace qv::wg
