#include "client/bind.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include "base/udp_batch.h"

namespace qv::client {

namespace {

// Room for bursts from the relay and every peer while the engine's receive task is busy.
constexpr int kSocketBufferBytes = 4 << 20;

constexpr std::string_view kPeerPrefix = "peer:";

const frame::NodeId kZeroId{};

// An address in one atomic word: a presence bit above the 48 bits of address and port.
constexpr uint64_t kHasAddr = uint64_t{1} << 48;

uint64_t PackAddr(const Ipv4AddrPort& a) {
  return kHasAddr | uint64_t{a.ip.b[0]} << 40 | uint64_t{a.ip.b[1]} << 32 |
         uint64_t{a.ip.b[2]} << 24 | uint64_t{a.ip.b[3]} << 16 | a.port;
}

Ipv4AddrPort UnpackAddr(uint64_t v) {
  Ipv4AddrPort a;
  for (int i = 0; i < 4; ++i) a.ip.b[i] = static_cast<uint8_t>(v >> (40 - 8 * i));
  a.port = static_cast<uint16_t>(v);
  return a;
}

Clock::Duration::rep Ticks(Clock::TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace

// The receive function's own state: its batched reader, the place it has reached in the last
// batch (a batch may hold more frames than the engine has buffers), and the endpoints of the
// peers it heard from last. Used by one thread at a time.
struct Bind::Receiver {
  // Datagrams per read. With coalescing each can hold dozens of frames, so fewer than the
  // engine's batch keep it fed while bounding the memory a busy read touches (64 KiB each).
  static constexpr size_t kReads = 32;

  explicit Receiver(std::shared_ptr<UdpSocket> s)
      : sock(std::move(s)), io(std::make_unique<UdpReceiver>(sock, kReads)) {}

  std::shared_ptr<UdpSocket> sock;  // the socket io reads
  std::unique_ptr<UdpReceiver> io;
  std::span<const UdpDatagram> batch;
  size_t next = 0;         // the datagram of batch to go on with
  size_t offset = 0;       // and the byte in it, for coalesced runs
  bool busy = false;       // datagrams arrived since the buffers were last given back
  Clock::TimePoint now{};  // when the current batch arrived

  static constexpr size_t kCacheSize = 8;
  struct Cached {
    frame::NodeId id{};
    std::shared_ptr<PeerEp> ep;
  };
  std::array<Cached, kCacheSize> cache;
  size_t cache_next = 0;
  uint64_t generation = 0;

  // The next reopen waits until then; the gap doubles with every reopen that is not followed
  // by a datagram, so a socket that keeps going away cannot keep this thread busy.
  std::chrono::steady_clock::time_point next_reopen{};
  std::chrono::milliseconds reopen_gap = kReopenFirstGap;
};

size_t NodeIdHash::operator()(const frame::NodeId& id) const noexcept {
  uint64_t h;
  std::memcpy(&h, id.data(), sizeof h);
  return static_cast<size_t>(h);
}

Bind::Bind(const frame::NodeId& id, std::string token, const Ipv4AddrPort& relay,
           const Clock& clock)
    : id_(id),
      id_hex_(frame::FormatId(id)),
      token_(std::move(token)),
      relay_(relay),
      clock_(clock) {}

Bind::~Bind() {
  MutexLock lock(conn_mu_);
  if (conn_) (void)conn_->Close();
}

Result<wg::OpenResult> Bind::Open(uint16_t port) {
  MutexLock lock(conn_mu_);
  if (open_) return Fail(wg::ErrBindAlreadyOpen());
  auto sock = UdpSocket::Open(Ipv4AddrPort{Ipv4{}, port});
  if (!sock) return Fail(sock.error());
  auto local = (*sock)->LocalAddr();
  if (!local) {
    (void)(*sock)->Close();
    return Fail(local.error());
  }
  conn_ = std::move(*sock);
  open_ = true;
  port_ = local->port;
  conn_->SetBufferSizes(kSocketBufferBytes);
  // Made before the first datagram can arrive, so the socket coalesces from the start.
  auto rx = std::make_shared<Receiver>(conn_);

  // Registration, so the relay knows where this node is from the first moment. Sent under the
  // lock so that no Close can slip in between opening and registering.
  std::array<uint8_t, frame::kHeaderLen> head;
  frame::EncodeHeader(frame::kTypeSession, id_, kZeroId, head);
  (void)conn_->SendTo(head, {reinterpret_cast<const uint8_t*>(token_.data()), token_.size()},
                      relay_);

  wg::OpenResult out;
  out.fns.emplace_back(
      [this, rx](std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                 std::span<wg::EndpointPtr> eps) { return Receive(*rx, packets, sizes, eps); });
  out.port = local->port;
  return out;
}

Result<void> Bind::Close() {
  MutexLock lock(conn_mu_);
  if (!open_) return Ok();
  open_ = false;
  closed_cv_.notify_all();
  if (!conn_) return Ok();
  auto r = conn_->Close();
  conn_.reset();
  return r;
}

void Bind::SetReopenHook(ReopenHook hook) {
  MutexLock lock(conn_mu_);
  reopen_hook_ = std::move(hook);
}

Result<void> Bind::Reopen(Receiver& rx, const Error& err) {
  // Other errors are the network's, not the socket's: the engine pauses and reads again.
  // A closed socket that the bind still holds was closed by a send that found it gone.
  if (!err.Is(ErrSocketGone()) && !err.Is(ErrClosed())) return Fail(err);
  {
    MutexLock lock(conn_mu_);
    if (!open_) return Fail(ErrClosed());
    if (conn_ != rx.sock) return Fail(err);  // not the bind's socket: nothing to replace
    conn_.reset();
  }
  (void)rx.sock->Close();
  // The old descriptor goes once its last user lets go, which frees the port for the new one.
  rx.io.reset();
  rx.sock.reset();
  rx.batch = {};
  rx.next = 0;
  rx.offset = 0;
  rx.busy = false;

  for (;;) {
    uint16_t port;
    {
      MutexLock lock(conn_mu_);
      while (open_ && std::chrono::steady_clock::now() < rx.next_reopen) {
        lock.WaitUntil(closed_cv_, rx.next_reopen);
      }
      if (!open_) return Fail(ErrClosed());
      port = port_;
    }
    rx.next_reopen = std::chrono::steady_clock::now() + rx.reopen_gap;
    rx.reopen_gap = std::min<std::chrono::milliseconds>(rx.reopen_gap * 2, kReopenMaxGap);
    if (auto r = OpenFor(rx, port); !r) {
      if (Is(r.error(), ErrClosed())) return r;
      continue;
    }
    ReopenHook hook;
    int now_port;
    {
      MutexLock lock(conn_mu_);
      hook = reopen_hook_;
      now_port = port_;
    }
    if (hook) hook(now_port, err);
    return Ok();
  }
}

Result<void> Bind::OpenFor(Receiver& rx, uint16_t port) {
  // The same port keeps the endpoints the peers and the coordinator know. A sender still
  // inside a call on the old socket can hold it a moment longer; after that, any port does,
  // and the next synchronisation reports it.
  Result<std::shared_ptr<UdpSocket>> sock = Fail("not opened");
  for (int i = 0; i < 5 && !sock; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sock = UdpSocket::Open(Ipv4AddrPort{Ipv4{}, port});
  }
  if (!sock) sock = UdpSocket::Open(Ipv4AddrPort{Ipv4{}, 0});
  if (!sock) return Fail(sock.error());
  auto local = (*sock)->LocalAddr();
  if (!local) {
    (void)(*sock)->Close();
    return Fail(local.error());
  }
  (*sock)->SetBufferSizes(kSocketBufferBytes);
  MutexLock lock(conn_mu_);
  if (!open_) {
    (void)(*sock)->Close();
    return Fail(ErrClosed());
  }
  conn_ = *sock;
  port_ = local->port;
  rx.sock = conn_;
  rx.io = std::make_unique<UdpReceiver>(conn_, Receiver::kReads);
  std::array<uint8_t, frame::kHeaderLen> head;
  frame::EncodeHeader(frame::kTypeSession, id_, kZeroId, head);
  (void)conn_->SendTo(head, {reinterpret_cast<const uint8_t*>(token_.data()), token_.size()},
                      relay_);
  return Ok();
}

Result<void> Bind::SetMark(uint32_t /*mark*/) { return Ok(); }

std::shared_ptr<UdpSocket> Bind::Socket() {
  MutexLock lock(conn_mu_);
  return conn_;
}

std::optional<Ipv4AddrPort> Bind::FreshDirect(const PeerEp& ep, Clock::TimePoint now) {
  const uint64_t direct = ep.direct_.load(std::memory_order_acquire);
  if (direct == 0) return std::nullopt;
  const Clock::TimePoint last{Clock::Duration(ep.last_direct_.load(std::memory_order_acquire))};
  if (now - last >= kDirectFresh) return std::nullopt;
  return UnpackAddr(direct);
}

Result<void> Bind::Send(std::span<const std::span<const uint8_t>> bufs, const wg::EndpointPtr& ep) {
  const auto* pe = dynamic_cast<const PeerEp*>(ep.get());
  if (pe == nullptr || pe->Owner() != this) return Fail(wg::ErrWrongEndpointType());
  auto sock = Socket();
  if (!sock) return Fail(ErrClosed());
  const Ipv4AddrPort dst = FreshDirect(*pe, clock_.Now()).value_or(relay_);

  // Every message of the batch goes to one peer: one header serves them all, gathered in front
  // of each message by the send call, so no message is copied.
  std::array<uint8_t, frame::kHeaderLen> head;
  frame::EncodeHeader(frame::kTypeData, id_, pe->Raw(), head);
  UdpSender out(*sock);
  for (const auto& buf : bufs) out.Queue(head, buf, dst);
  auto r = out.Flush();
  // The receive function replaces a gone socket; closing it wakes that function if it waits.
  if (!r && r.error().Is(ErrSocketGone())) (void)sock->Close();
  return r;
}

Result<wg::EndpointPtr> Bind::ParseEndpoint(std::string_view text) {
  if (text.size() <= kPeerPrefix.size() || !text.starts_with(kPeerPrefix)) {
    return Fail("bad endpoint " + Quote(text));
  }
  auto id = frame::ParseId(text.substr(kPeerPrefix.size()));
  if (!id) return Fail(id.error());
  MutexLock lock(mu_);
  return EnsureLocked(*id, /*named=*/true).ep;
}

int Bind::LocalPort() {
  MutexLock lock(conn_mu_);
  return open_ ? port_ : 0;
}

Bind::PeerPath& Bind::EnsureLocked(const frame::NodeId& id, bool named) {
  auto [it, inserted] = peers_.try_emplace(id);
  PeerPath& p = it->second;
  if (inserted) {
    p.ep = std::make_shared<PeerEp>(frame::FormatId(id), id, this);
    p.named = named;
    if (!named) {
      // The table only grows by unauthenticated frames up to the cap; the newest sender wins
      // over the oldest one that was never named.
      if (unnamed_.size() >= kMaxUnnamedPeers) {
        peers_.erase(unnamed_.front());
        unnamed_.pop_front();
        generation_.fetch_add(1, std::memory_order_release);
      }
      p.unnamed_pos = unnamed_.insert(unnamed_.end(), id);
    }
  } else if (named && !p.named) {
    p.named = true;
    unnamed_.erase(p.unnamed_pos);
  }
  return p;
}

const std::shared_ptr<PeerEp>& Bind::Endpoint(Receiver& rx, const frame::NodeId& id) {
  const uint64_t gen = generation_.load(std::memory_order_acquire);
  if (gen != rx.generation) {
    for (auto& c : rx.cache) c = {};
    rx.generation = gen;
  }
  for (const auto& c : rx.cache) {
    if (c.ep && c.id == id) return c.ep;
  }
  Receiver::Cached& slot = rx.cache[rx.cache_next];
  rx.cache_next = (rx.cache_next + 1) % rx.cache.size();
  MutexLock lock(mu_);
  const std::shared_ptr<PeerEp>& ep = EnsureLocked(id, /*named=*/false).ep;
  // An eviction that made room for this entry moved the generation on, and the evicted entry's
  // endpoint may sit in another slot: the cache starts again from this entry alone.
  if (const uint64_t now = generation_.load(std::memory_order_acquire); now != rx.generation) {
    for (auto& c : rx.cache) c = {};
    rx.generation = now;
  }
  slot.id = id;
  slot.ep = ep;
  return slot.ep;
}

void Bind::MarkDirect(const Ipv4AddrPort& source, const PeerEp& ep, Clock::TimePoint now) {
  const uint64_t packed = PackAddr(source);
  if (ep.direct_.load(std::memory_order_acquire) == packed) {
    // The path in use proved itself again: only its time stamp moves, once per batch.
    if (ep.last_direct_.load(std::memory_order_relaxed) != Ticks(now)) {
      ep.last_direct_.store(Ticks(now), std::memory_order_release);
    }
    return;
  }
  if (ep.rejected_.load(std::memory_order_relaxed) == packed) return;
  MutexLock lock(mu_);
  auto it = peers_.find(ep.Raw());
  if (it == peers_.end() || it->second.ep.get() != &ep) return;
  const PeerPath& p = it->second;
  if (std::find(p.candidates.begin(), p.candidates.end(), source) == p.candidates.end()) {
    ep.rejected_.store(packed, std::memory_order_relaxed);
    return;
  }
  ep.last_direct_.store(Ticks(now), std::memory_order_release);
  ep.direct_.store(packed, std::memory_order_release);
}

Result<size_t> Bind::Receive(Receiver& rx, std::span<const std::span<uint8_t>> packets,
                             std::span<size_t> sizes, std::span<wg::EndpointPtr> eps) {
  const size_t want = std::min({packets.size(), sizes.size(), eps.size(), kBatchSize});
  size_t k = 0;
  for (;;) {
    if (rx.next == rx.batch.size()) {
      // Whatever is ready goes to the engine before waiting for more.
      if (k > 0) return k;
      if (!rx.io) return Fail(ErrClosed());  // a reopen ended with the bind's close
      Result<std::span<const UdpDatagram>> got =
          rx.busy ? rx.io->Receive(static_cast<int>(kIdleRelease.count())) : rx.io->Receive();
      if (!got) {
        if (auto r = Reopen(rx, got.error()); !r) return Fail(r.error());
        continue;
      }
      if (got->empty()) {
        // Quiet for a while: the buffers' memory goes back until traffic comes again, here and
        // (told by an empty batch) in the engine.
        rx.io->Release();
        rx.busy = false;
        return size_t{0};
      }
      rx.busy = true;
      rx.reopen_gap = kReopenFirstGap;
      rx.batch = *got;
      rx.next = 0;
      rx.offset = 0;
      rx.now = clock_.Now();
    }
    for (; rx.next < rx.batch.size(); ++rx.next, rx.offset = 0) {
      const UdpDatagram& d = rx.batch[rx.next];
      const size_t step = d.segment != 0 ? d.segment : d.data.size();
      while (rx.offset < d.data.size()) {
        if (k == want) return k;
        const auto frame = d.data.subspan(rx.offset, std::min(step, d.data.size() - rx.offset));
        rx.offset += step;
        k = HandleFrame(rx, frame, d.from, packets, sizes, eps, k);
      }
    }
  }
}

size_t Bind::HandleFrame(Receiver& rx, std::span<const uint8_t> datagram, const Ipv4AddrPort& from,
                         std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                         std::span<wg::EndpointPtr> eps, size_t k) {
  frame::FrameView f;
  if (!frame::ParseView(datagram, f)) return k;
  const bool from_relay = from == relay_;
  switch (f.type) {
    case frame::kTypeStunResp:
      if (from_relay) {
        // Shown by status and sent to the coordinator: only an address is taken.
        auto addr = Ipv4AddrPort::Parse(
            std::string_view(reinterpret_cast<const char*>(f.payload.data()), f.payload.size()));
        if (!addr) return k;
        MutexLock lock(mu_);
        observed_ = addr->ToString();
      }
      return k;
    case frame::kTypeProbe:
      // A probe is never answered; the peer learns its own direct path from our probes. It
      // never makes an entry either.
      if (!from_relay && f.dst == id_) {
        std::shared_ptr<PeerEp> ep;
        {
          MutexLock lock(mu_);
          auto it = peers_.find(f.src);
          if (it != peers_.end()) ep = it->second.ep;
        }
        if (ep) MarkDirect(from, *ep, rx.now);
      }
      return k;
    case frame::kTypeData: {
      if (f.dst != id_ || f.payload.empty() || f.payload.size() > packets[k].size()) return k;
      const std::shared_ptr<PeerEp>& ep = Endpoint(rx, f.src);
      // Any source is accepted: the engine authenticates every message. Only a candidate
      // source can become the direct path, so a forged Src cannot redirect our sends.
      if (!from_relay) MarkDirect(from, *ep, rx.now);
      std::memcpy(packets[k].data(), f.payload.data(), f.payload.size());
      sizes[k] = f.payload.size();
      eps[k] = ep;
      return k + 1;
    }
    default:  // kTypeStun and kTypeSession are for the relay
      return k;
  }
}

void Bind::SetCandidates(const frame::NodeId& node_id,
                         const std::vector<Ipv4AddrPort>& candidates) {
  std::vector<Ipv4AddrPort> set;
  set.reserve(candidates.size());
  for (const auto& c : candidates) {
    if (c == relay_ || c.IsZero()) continue;
    if (std::find(set.begin(), set.end(), c) != set.end()) continue;
    set.push_back(c);
  }
  MutexLock lock(mu_);
  PeerPath& p = EnsureLocked(node_id, /*named=*/true);
  const size_t others = candidates_ - p.candidates.size();
  set.resize(std::min({set.size(), kMaxCandidatesPerPeer, kMaxCandidates - others}));
  candidates_ = others + set.size();
  p.candidates = std::move(set);
  p.ep->rejected_.store(0, std::memory_order_relaxed);
  const uint64_t direct = p.ep->direct_.load(std::memory_order_relaxed);
  if (direct != 0 && std::find(p.candidates.begin(), p.candidates.end(), UnpackAddr(direct)) ==
                         p.candidates.end()) {
    p.ep->direct_.store(0, std::memory_order_release);
  }
}

void Bind::Forget(const frame::NodeId& node_id) {
  MutexLock lock(mu_);
  auto it = peers_.find(node_id);
  if (it == peers_.end()) return;
  PeerPath& p = it->second;
  candidates_ -= p.candidates.size();
  if (!p.named) unnamed_.erase(p.unnamed_pos);
  p.ep->direct_.store(0, std::memory_order_release);
  peers_.erase(it);
  generation_.fetch_add(1, std::memory_order_release);
}

size_t Bind::PeerCount() {
  MutexLock lock(mu_);
  return peers_.size();
}

void Bind::ProbeAll() {
  struct Target {
    std::array<uint8_t, frame::kHeaderLen> head;
    Ipv4AddrPort addr;
  };
  std::vector<Target> targets;
  auto sock = Socket();
  if (!sock) return;
  {
    MutexLock lock(mu_);
    targets.reserve(candidates_);
    for (const auto& [id, p] : peers_) {
      for (const auto& c : p.candidates) {
        Target& t = targets.emplace_back();
        frame::EncodeHeader(frame::kTypeProbe, id_, id, t.head);
        t.addr = c;
      }
    }
  }
  // Failed writes are skipped: a candidate that cannot be reached is no reason to stop.
  UdpSender out(*sock);
  for (const auto& t : targets) {
    out.Queue(t.head, {}, t.addr);
    if (out.Queued() == UdpSender::kCapacity) (void)out.Flush();
  }
  (void)out.Flush();
}

void Bind::SendToRelay(const frame::Frame& f) {
  auto sock = Socket();
  if (!sock) return;
  (void)sock->SendTo(frame::Encode(f), relay_);
}

void Bind::SendSession() {
  SendToRelay(frame::Frame{frame::kTypeSession, id_, kZeroId, {token_.begin(), token_.end()}});
}

void Bind::SendStun() { SendToRelay(frame::Frame{frame::kTypeStun, id_, kZeroId, {}}); }

std::string Bind::Observed() {
  MutexLock lock(mu_);
  return observed_;
}

void Bind::ForgetObserved() {
  MutexLock lock(mu_);
  observed_.clear();
}

PeerRoute Bind::Path(const frame::NodeId& node_id) {
  std::shared_ptr<PeerEp> ep;
  {
    MutexLock lock(mu_);
    auto it = peers_.find(node_id);
    if (it == peers_.end()) return {};
    ep = it->second.ep;
  }
  auto direct = FreshDirect(*ep, clock_.Now());
  if (!direct) return {};
  return {PathKind::kDirect, direct};
}

std::optional<Clock::Duration> Bind::DirectAge(const frame::NodeId& node_id) {
  std::shared_ptr<PeerEp> ep;
  {
    MutexLock lock(mu_);
    auto it = peers_.find(node_id);
    if (it == peers_.end()) return std::nullopt;
    ep = it->second.ep;
  }
  // The address is stored after its time stamp: one seen here comes with its time or a newer.
  if (ep->direct_.load(std::memory_order_acquire) == 0) return std::nullopt;
  const Clock::TimePoint last{Clock::Duration(ep->last_direct_.load(std::memory_order_acquire))};
  return clock_.Now() - last;
}

}  // namespace qv::client
