// The inbound paths.
//
//   receive thread ──► transport: index ─► keypair ─► (the batch's messages of one session
//        │                 opened together, in place) ─► replay window ─► roam, timers ─►
//        │                 source check ─► batch for the tunnel device
//        └─► handshake message (exact size) ─► handshake queue ─► handshake thread:
//                 MAC1, under load MAC2 or a cookie reply and the per-sender rate limit,
//                 then the noise step and the session bookkeeping
//
// Whatever a packet gets wrong, it is dropped with a counter and at most one debug line per
// second per kind of fault: hostile input never becomes an error value or a log flood.
#include <algorithm>
#include <cstring>

#include "wg/device.h"
#include "wg/peer.h"

namespace qv::wg {

void Device::ReceiveBatch(std::span<const std::span<uint8_t>> bufs, std::span<const size_t> sizes,
                          std::span<const EndpointPtr> eps, RoutingView& view,
                          ReceiveScratch& scratch) {
  const TimerTime now = timers_.Now();
  scratch.parked.clear();
  scratch.tun_out.clear();
  for (size_t i = 0; i < bufs.size(); ++i) ReceiveMessage(bufs[i], sizes[i], eps[i], now, scratch);
  OpenParked(now, view, scratch);
  if (!scratch.tun_out.empty()) {
    if (auto w = tun_->Write(scratch.tun_out, Peer::kHeadroom); !w && !Is(w.error(), ErrClosed())) {
      Drop(DropReason::kTunWrite, "Failed to write packets to TUN device");
    }
  }
}

void Device::ReceiveMessage(std::span<uint8_t> buf, size_t len, const EndpointPtr& ep,
                            TimerTime now, ReceiveScratch& scratch) {
  if (len > buf.size()) return;  // a Bind breaking its contract
  std::span<const uint8_t> msg = buf.first(len);
  auto type = PeekMessageType(msg);
  if (!type) {
    if (len < 4) {
      Drop(DropReason::kShort, "Received message too short to carry a type");
    } else {
      Drop(DropReason::kType, "Received message with unknown type");
    }
    return;
  }
  size_t want = 0;
  switch (*type) {
    case MessageType::kTransport:
      ParkTransport(buf, len, ep, now, scratch);
      return;
    case MessageType::kInitiation:
      want = kMessageInitiationSize;
      break;
    case MessageType::kResponse:
      want = kMessageResponseSize;
      break;
    case MessageType::kCookieReply:
      want = kMessageCookieReplySize;
      break;
  }
  if (len != want) {
    Drop(DropReason::kShort, "Received handshake message of the wrong size");
    return;
  }
  if (!ep) return;
  QueueHandshakeMessage(msg, ep);
}

void Device::ParkTransport(std::span<uint8_t> buf, size_t len, const EndpointPtr& ep, TimerTime now,
                           ReceiveScratch& scratch) {
  auto header = ParseTransportHeader(buf.first(len));
  if (!header) {
    Drop(DropReason::kShort, "Received transport message too short for its tag");
    return;
  }
  ParkedTransport t;
  if (!index_table_.Lookup(header->receiver, t.entry) || !t.entry.keypair ||
      !t.entry.peer->Running() ||
      now - ToTimerTime(t.entry.keypair->created) >= ToTimerTime(kRejectAfterTime)) {
    Drop(DropReason::kNoKeypair, "Received transport message for an unknown or expired session");
    return;
  }
  if (header->counter >= kRejectAfterMessages) {
    Drop(DropReason::kReplay);
    return;
  }
  t.counter = header->counter;
  t.buf = buf;
  t.len = len;
  t.ep = &ep;
  scratch.parked.push_back(std::move(t));
}

void Device::OpenParked(TimerTime now, RoutingView& view, ReceiveScratch& scratch) {
  auto& parked = scratch.parked;
  for (size_t first = 0; first < parked.size();) {
    Keypair& kp = *parked[first].entry.keypair;
    size_t end = first + 1;
    while (end < parked.size() && parked[end].entry.keypair.get() == &kp) ++end;
    scratch.open.clear();
    for (size_t i = first; i < end; ++i) {
      scratch.open.push_back({parked[i].counter,
                              parked[i].buf.subspan(kMessageTransportHeaderSize,
                                                    parked[i].len - kMessageTransportHeaderSize),
                              false});
    }
    kp.Receiving().OpenBatch(scratch.open);
    for (size_t i = first; i < end; ++i) {
      if (!scratch.open[i - first].ok) {
        Drop(DropReason::kAuth, "Failed to decrypt transport message");
        continue;
      }
      DeliverTransport(parked[i], now, view, scratch.tun_out);
    }
    first = end;
  }
  parked.clear();  // the sessions they hold go now, not at the next batch
}

void Device::DeliverTransport(const ParkedTransport& t, TimerTime now, RoutingView& view,
                              std::vector<std::span<uint8_t>>& tun_out) {
  Keypair& kp = *t.entry.keypair;
  Peer& peer = *t.entry.peer;
  // Only now: a forged counter must not move the window.
  if (!kp.ValidateCounter(t.counter)) {
    Drop(DropReason::kReplay, "Received transport message with a replayed or stale counter");
    return;
  }
  peer.ReceivedTransport(t.entry.keypair, *t.ep, now);
  peer.AddRxBytes(t.len);
  peer.OnAnyAuthenticatedPacketReceived();
  peer.OnAnyAuthenticatedPacketTraversal();
  std::span<uint8_t> plain = t.buf.subspan(kMessageTransportHeaderSize,
                                           t.len - kMessageTransportHeaderSize - kAuthTagSize);
  if (plain.empty()) return;  // a keepalive
  peer.OnDataReceived();

  auto ip = ParseIpHeader(plain);
  if (!ip || ip->total_len > plain.size() || ip->total_len < (ip->src.is_v6 ? 40u : 20u)) {
    Drop(DropReason::kRxMalformed, "Received transport message that carries no IP packet");
    return;
  }
  // Cryptokey routing, backwards: the peer may only send from addresses it owns.
  if (Routes(view).table.Lookup(ip->src) != &peer) {
    Drop(DropReason::kSource, "Received packet with a source address the peer is not allowed");
    return;
  }
  tun_out.push_back(t.buf.first(kMessageTransportHeaderSize + ip->total_len));
}

// --- Handshake thread --------------------------------------------------------------------------

namespace {

bool IsUnspecified(const IpAddr& ip) {
  const size_t n = ip.is_v6 ? 16 : 4;
  return std::all_of(ip.bytes, ip.bytes + n, [](uint8_t b) { return b == 0; });
}

}  // namespace

bool Device::AllowUnderLoad(const Endpoint& ep, std::span<const uint8_t> cookie_name) {
  // A sender that got this far under load has shown, with its MAC2, that it receives what is
  // sent to cookie_name. A bind with addresses counts per address (not per address and port,
  // which one host has plenty of). A bind without them gives every endpoint the unspecified
  // address, and the name the cookie is bound to is the only thing that tells senders apart:
  // for the relay framing, the sender's node id.
  const IpAddr ip = ep.DstIp();
  if (IsUnspecified(ip)) return rate_limiter_.Allow(cookie_name);
  return rate_limiter_.Allow(ip);
}

void Device::HandleHandshakeMessage(std::span<const uint8_t> msg, const EndpointPtr& ep) {
  if (!IsUp()) return;
  auto type = PeekMessageType(msg);
  if (type == MessageType::kCookieReply) {
    HandleCookieReply(msg);
    return;
  }
  const bool under_load = UnderLoad();
  std::vector<uint8_t> src = ep->DstToBytes();
  switch (cookie_checker_.Check(msg, src, under_load)) {
    case MacVerdict::kDrop:
      Drop(DropReason::kMac, "Received handshake message with an invalid MAC");
      return;
    case MacVerdict::kSendCookie:
      if (auto reply = cookie_checker_.CreateReply(msg, src)) {
        std::span<const uint8_t> bufs[] = {AsBytes(*reply)};
        if (bind_->Send(bufs, ep)) {
          cookie_replies_sent_.fetch_add(1, std::memory_order_relaxed);
        }
      }
      return;
    case MacVerdict::kAccept:
      break;
  }
  if (under_load && !AllowUnderLoad(*ep, src)) {
    Drop(DropReason::kRateLimited);
    return;
  }
  if (type == MessageType::kInitiation) {
    HandleInitiation(msg, ep);
  } else {
    HandleResponse(msg, ep);
  }
}

void Device::HandleInitiation(std::span<const uint8_t> msg, const EndpointPtr& ep) {
  auto init = ParseInitiation(msg);
  auto id = GetIdentity();
  if (!init || !id->set) return;
  std::shared_ptr<const Routing> routing;
  {
    MutexLock lock(publish_mu_);
    routing = routing_;
  }
  const TimerTime now = timers_.Now();
  Peer* found = nullptr;
  bool flood = false;
  bool unknown = false;
  Handshake* hs = ConsumeInitiation(*init, id->id, [&](const PublicKey& key) -> Handshake* {
    auto it = routing->by_key.find(std::string(key.begin(), key.end()));
    unknown = it == routing->by_key.end();
    if (unknown || !it->second->Running()) return nullptr;
    if (!it->second->InitiationAllowed(now)) {
      flood = true;
      return nullptr;
    }
    found = it->second;
    return &found->Handshake();
  });
  if (hs == nullptr || found == nullptr) {
    Drop(DropReason::kHandshake, flood     ? "Dropping handshake initiation: too many in a row"
                                 : unknown ? "Received handshake initiation from an unknown peer"
                                           : "Received invalid handshake initiation");
    if (unknown) ReportUnknownPeer();
    return;
  }
  found->InitiationConsumed(now);
  Debugf("Received handshake initiation");
  found->AnswerInitiation(ep, msg.size());
}

void Device::ReportUnknownPeer() {
  // Every one is reported: anyone who knows our public key can make such initiations, but the
  // owner coalesces the reports into its own rate (the agent synchronises at most twice a
  // second however many arrive), and a limit here would lose the report of a second member
  // that joins within the limit of the first, which then waits for the owner's next tick.
  if (options_.unknown_peer) options_.unknown_peer();
}

void Device::HandleResponse(std::span<const uint8_t> msg, const EndpointPtr& ep) {
  auto resp = ParseResponse(msg);
  IndexTable::Entry entry;
  if (!resp || !index_table_.Lookup(resp->receiver, entry) || entry.keypair ||
      !entry.peer->Running() || !entry.peer->CompleteHandshake(*resp, ep, msg.size())) {
    Drop(DropReason::kHandshake, "Received invalid handshake response");
  }
}

void Device::HandleCookieReply(std::span<const uint8_t> msg) {
  auto reply = ParseCookieReply(msg);
  IndexTable::Entry entry;
  if (!reply || !index_table_.Lookup(reply->receiver, entry) ||
      !entry.peer->ConsumeCookieReply(*reply)) {
    Drop(DropReason::kHandshake, "Received invalid cookie reply");
    return;
  }
  Debugf("Received cookie reply");
}

}  // namespace qv::wg
