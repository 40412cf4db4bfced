#include "client/bind.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qv::client {

namespace {

// The largest UDP payload: every datagram fits whole, so none is cut and misread.
constexpr size_t kReadBufferSize = 65535;

// Room for bursts from the relay and every peer while the engine's receive task is busy.
constexpr int kSocketBufferBytes = 4 << 20;

constexpr std::string_view kPeerPrefix = "peer:";

const frame::NodeID kZeroID{};

}  // namespace

size_t NodeIDHash::operator()(const frame::NodeID& id) const noexcept {
  uint64_t h;
  std::memcpy(&h, id.data(), sizeof h);
  return static_cast<size_t>(h);
}

Bind::Bind(const frame::NodeID& id, std::string token, const Ipv4AddrPort& relay,
           const Clock& clock)
    : id_(id),
      id_hex_(frame::FormatID(id)),
      token_(std::move(token)),
      relay_(relay),
      clock_(clock) {}

Bind::~Bind() {
  std::lock_guard lock(mu_);
  if (conn_) (void)conn_->Close();
}

Result<wg::OpenResult> Bind::Open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (conn_) return Fail(wg::ErrBindAlreadyOpen());
  auto sock = UdpSocket::Open(Ipv4AddrPort{Ipv4{}, port});
  if (!sock) return Fail(sock.error());
  auto local = (*sock)->LocalAddr();
  if (!local) {
    (void)(*sock)->Close();
    return Fail(local.error());
  }
  conn_ = std::move(*sock);
  conn_->SetBufferSizes(kSocketBufferBytes);

  // Registration, so the relay knows where this node is from the first moment. Sent under the
  // lock so that no Close can slip in between opening and registering.
  std::array<uint8_t, frame::kHeaderLen> head;
  frame::EncodeHeader(frame::kTypeSession, id_, kZeroID, head);
  (void)conn_->SendTo(head, {reinterpret_cast<const uint8_t*>(token_.data()), token_.size()},
                      relay_);

  wg::OpenResult out;
  out.fns.emplace_back(
      [this](std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
             std::span<wg::EndpointPtr> eps) { return Receive(packets, sizes, eps); });
  out.port = local->port;
  return out;
}

Result<void> Bind::Close() {
  std::lock_guard lock(mu_);
  if (!conn_) return Ok();
  auto r = conn_->Close();
  conn_.reset();
  return r;
}

Result<void> Bind::SetMark(uint32_t /*mark*/) { return Ok(); }

bool Bind::FreshLocked(const PeerPath& p) const {
  return p.direct.has_value() && clock_.Now() - p.last_direct < kDirectFresh;
}

Result<void> Bind::Send(std::span<const std::span<const uint8_t>> bufs, const wg::EndpointPtr& ep) {
  const auto* pe = dynamic_cast<const PeerEP*>(ep.get());
  if (pe == nullptr || pe->Owner() != this) return Fail(wg::ErrWrongEndpointType());

  std::shared_ptr<UdpSocket> sock;
  Ipv4AddrPort dst = relay_;
  {
    std::lock_guard lock(mu_);
    sock = conn_;
    auto it = peers_.find(pe->Raw());
    if (it != peers_.end() && FreshLocked(it->second)) dst = *it->second.direct;
  }
  if (!sock) return Fail(ErrClosed());

  std::array<uint8_t, frame::kHeaderLen> head;
  frame::EncodeHeader(frame::kTypeData, id_, pe->Raw(), head);
  for (const auto& buf : bufs) {
    auto r = sock->SendTo(head, buf, dst);
    if (!r) return r;
  }
  return Ok();
}

Result<wg::EndpointPtr> Bind::ParseEndpoint(std::string_view text) {
  if (text.size() <= kPeerPrefix.size() || !text.starts_with(kPeerPrefix)) {
    return Fail("bad endpoint " + Quote(text));
  }
  auto id = frame::ParseID(text.substr(kPeerPrefix.size()));
  if (!id) return Fail(id.error());
  std::lock_guard lock(mu_);
  return EnsureLocked(*id, /*named=*/true).ep;
}

int Bind::LocalPort() {
  std::lock_guard lock(mu_);
  if (!conn_) return 0;
  auto local = conn_->LocalAddr();
  return local ? local->port : 0;
}

Bind::PeerPath& Bind::EnsureLocked(const frame::NodeID& id, bool named) {
  auto [it, inserted] = peers_.try_emplace(id);
  PeerPath& p = it->second;
  if (inserted) {
    p.ep = std::make_shared<PeerEP>(frame::FormatID(id), id, this);
    p.named = named;
    if (!named) {
      // The table only grows by unauthenticated frames up to the cap; the newest sender wins
      // over the oldest one that was never named.
      if (unnamed_.size() >= kMaxUnnamedPeers) {
        peers_.erase(unnamed_.front());
        unnamed_.pop_front();
      }
      p.unnamed_pos = unnamed_.insert(unnamed_.end(), id);
    }
  } else if (named && !p.named) {
    p.named = true;
    unnamed_.erase(p.unnamed_pos);
  }
  return p;
}

wg::EndpointPtr Bind::Endpoint(const frame::NodeID& id) {
  std::lock_guard lock(mu_);
  return EnsureLocked(id, /*named=*/false).ep;
}

void Bind::MarkDirect(const Ipv4AddrPort& source, const frame::NodeID& id) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  PeerPath& p = it->second;
  if (std::find(p.candidates.begin(), p.candidates.end(), source) == p.candidates.end()) return;
  p.direct = source;
  p.last_direct = clock_.Now();
}

Result<size_t> Bind::Receive(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                             std::span<wg::EndpointPtr> eps) {
  std::shared_ptr<UdpSocket> sock;
  {
    std::lock_guard lock(mu_);
    sock = conn_;
  }
  if (!sock) return Fail(ErrClosed());

  // One buffer per receiving thread, reused for every datagram; payloads are copied out.
  thread_local std::unique_ptr<uint8_t[]> storage;
  if (!storage) storage = std::make_unique<uint8_t[]>(kReadBufferSize);
  std::span<uint8_t> buf(storage.get(), kReadBufferSize);

  for (;;) {
    Ipv4AddrPort from;
    auto n = sock->RecvFrom(buf, from);
    if (!n) {
      if (n.error().Is(ErrClosed())) return Fail(ErrClosed());
      return Fail(n.error());
    }
    frame::FrameView f;
    if (!frame::ParseView(buf.first(*n), f)) continue;
    const bool from_relay = from == relay_;
    switch (f.type) {
      case frame::kTypeStunResp:
        if (from_relay) {
          // Shown by status and sent to the coordinator: only an address is taken.
          auto addr = Ipv4AddrPort::Parse(
              std::string_view(reinterpret_cast<const char*>(f.payload.data()), f.payload.size()));
          if (!addr) continue;
          std::lock_guard lock(mu_);
          observed_ = addr->ToString();
        }
        continue;
      case frame::kTypeProbe:
        // A probe is never answered; the peer learns its own direct path from our probes.
        if (!from_relay && f.dst == id_) MarkDirect(from, f.src);
        continue;
      case frame::kTypeData:
        if (f.dst != id_ || f.payload.empty() || f.payload.size() > packets[0].size()) continue;
        // Any source is accepted: the engine authenticates every message. Only a candidate
        // source can become the direct path, so a forged Src cannot redirect our sends.
        if (!from_relay) MarkDirect(from, f.src);
        std::memcpy(packets[0].data(), f.payload.data(), f.payload.size());
        sizes[0] = f.payload.size();
        eps[0] = Endpoint(f.src);
        return 1;
      default:  // TypeStun and TypeSession are for the relay
        continue;
    }
  }
}

void Bind::SetCandidates(const std::string& node_id, const std::vector<Ipv4AddrPort>& candidates) {
  auto id = frame::ParseID(node_id);
  if (!id) return;
  std::vector<Ipv4AddrPort> set;
  set.reserve(candidates.size());
  for (const auto& c : candidates) {
    if (c == relay_ || c.IsZero()) continue;
    if (std::find(set.begin(), set.end(), c) != set.end()) continue;
    set.push_back(c);
  }
  std::lock_guard lock(mu_);
  PeerPath& p = EnsureLocked(*id, /*named=*/true);
  const size_t others = candidates_ - p.candidates.size();
  set.resize(std::min({set.size(), kMaxCandidatesPerPeer, kMaxCandidates - others}));
  candidates_ = others + set.size();
  p.candidates = std::move(set);
  if (p.direct &&
      std::find(p.candidates.begin(), p.candidates.end(), *p.direct) == p.candidates.end()) {
    p.direct.reset();
    p.last_direct = {};
  }
}

void Bind::ProbeAll() {
  struct Target {
    frame::NodeID raw;
    Ipv4AddrPort addr;
  };
  std::vector<Target> targets;
  std::shared_ptr<UdpSocket> sock;
  {
    std::lock_guard lock(mu_);
    sock = conn_;
    if (!sock) return;
    for (const auto& [id, p] : peers_) {
      for (const auto& c : p.candidates) targets.push_back({id, c});
    }
  }
  std::array<uint8_t, frame::kHeaderLen> head;
  for (const auto& t : targets) {
    frame::EncodeHeader(frame::kTypeProbe, id_, t.raw, head);
    (void)sock->SendTo(head, t.addr);
  }
}

void Bind::SendToRelay(const frame::Frame& f) {
  std::shared_ptr<UdpSocket> sock;
  {
    std::lock_guard lock(mu_);
    sock = conn_;
  }
  if (!sock) return;
  (void)sock->SendTo(frame::Encode(f), relay_);
}

void Bind::SendSession() {
  SendToRelay(frame::Frame{frame::kTypeSession, id_, kZeroID, {token_.begin(), token_.end()}});
}

void Bind::SendStun() { SendToRelay(frame::Frame{frame::kTypeStun, id_, kZeroID, {}}); }

std::string Bind::Observed() {
  std::lock_guard lock(mu_);
  return observed_;
}

std::pair<std::string, std::string> Bind::Path(const std::string& node_id) {
  auto id = frame::ParseID(node_id);
  if (!id) return {"relay", ""};
  std::lock_guard lock(mu_);
  auto it = peers_.find(*id);
  if (it == peers_.end() || !FreshLocked(it->second)) return {"relay", ""};
  return {"direct", it->second.direct->ToString()};
}

}  // namespace qv::client
