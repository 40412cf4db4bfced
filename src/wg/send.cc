// The outbound data path.
//
//   tunnel reader ── RoutePacket ── Peer::SendPacket ──► seal in place ──► Bind::Send
//                                        │ no usable keypair
//                                        ▼
//                                  staged_ ── (session ready) ── SendStaged ──► seal ──► Send
//
// Everything from the tunnel read to Bind::Send runs on the tunnel reader's thread, in the
// buffer the packet was read into: the header goes into the headroom in front, padding and tag
// into the tailroom behind. While staged packets wait (or are being sent by another thread)
// new packets queue behind them, so one peer's packets leave in the order they were read.
#include <cstring>

#include "wg/device.h"
#include "wg/peer.h"

namespace qv::wg {

void Device::RoutePacket(std::span<uint8_t> buf, size_t len, RoutingView& view) {
  std::span<const uint8_t> packet = buf.subspan(Peer::kHeadroom, len);
  auto ip = ParseIpHeader(packet);
  if (!ip) {
    counters_.tx_dropped_malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Peer* peer = Routes(view).table.Lookup(ip->dst);
  if (peer == nullptr) {
    counters_.tx_dropped_no_route.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  peer->SendPacket(buf, len);
}

const std::shared_ptr<Keypair>* Peer::SendKeypairLocked(TimerTime now) const {
  if (!current_ || now - ToTimerTime(current_->created) >= ToTimerTime(kRejectAfterTime)) {
    return nullptr;
  }
  return &current_;
}

void Peer::SendPacket(std::span<uint8_t> buf, size_t len) {
  if (!running()) return;
  const TimerTime now = Now();
  std::shared_ptr<Keypair> kp;
  EndpointPtr ep;
  uint64_t nonce = 0;
  {
    std::lock_guard lock(mu_);
    if (staged_.empty() && !flushing_) {
      if (const auto* current = SendKeypairLocked(now)) {
        if (auto n = (*current)->NextSendCounter()) {
          kp = *current;
          ep = endpoint_;
          nonce = *n;
        }
      }
    }
    if (!kp) StageLocked(buf.subspan(kHeadroom, len));
  }
  if (!kp) {
    SendStaged();
    return;
  }
  SealAndSend(*kp, nonce, buf, len, ep);
  KeepKeyFreshSending(*kp, now);
}

void Peer::StageLocked(std::span<const uint8_t> packet) {
  if (staged_.size() >= kMaxStaged) {
    // The oldest waiting packet is the least likely still to matter.
    spare_.push_back(std::move(staged_.front().buf));
    staged_.pop_front();
  }
  Staged s;
  if (!spare_.empty()) {
    s.buf = std::move(spare_.back());
    spare_.pop_back();
  }
  s.buf.resize(kHeadroom + packet.size() + kTailroom);
  if (!packet.empty()) std::memcpy(s.buf.data() + kHeadroom, packet.data(), packet.size());
  s.len = packet.size();
  staged_.push_back(std::move(s));
}

void Peer::SendKeepalive() {
  if (!running()) return;
  {
    std::lock_guard lock(mu_);
    if (staged_.empty()) {
      StageLocked({});
      dev_.Debugf("Sending keepalive packet");
    }
  }
  SendStaged();
}

void Peer::SendStaged() {
  std::deque<Staged> batch;
  for (;;) {
    if (!running()) return;
    const TimerTime now = Now();
    std::shared_ptr<Keypair> kp;
    EndpointPtr ep;
    {
      std::lock_guard lock(mu_);
      if (flushing_ || staged_.empty()) return;  // a flusher picks up what is added meanwhile
      if (const auto* current = SendKeypairLocked(now)) kp = *current;
      if (kp) {
        flushing_ = true;
        batch.swap(staged_);
        ep = endpoint_;
      }
    }
    if (!kp) {
      RequestHandshake(false);
      return;
    }
    size_t sent = 0;
    for (Staged& s : batch) {
      auto nonce = kp->NextSendCounter();
      if (!nonce) break;
      SealAndSend(*kp, *nonce, s.buf, s.len, ep);
      ++sent;
    }
    bool exhausted = sent < batch.size();
    {
      std::lock_guard lock(mu_);
      flushing_ = false;
      // Packets the keypair ran out of nonces for go back in front, to wait for the next one.
      while (batch.size() > sent) {
        staged_.push_front(std::move(batch.back()));
        batch.pop_back();
      }
      for (Staged& s : batch) {
        if (spare_.size() < kMaxStaged) spare_.push_back(std::move(s.buf));
      }
      batch.clear();
    }
    if (exhausted) {
      RequestHandshake(false);
      return;
    }
    KeepKeyFreshSending(*kp, now);
  }
}

void Peer::SealAndSend(Keypair& kp, uint64_t nonce, std::span<uint8_t> buf, size_t len,
                       const EndpointPtr& ep) {
  if (!ep) {
    dev_.DebugDrop(dev_.log_send_, "Failed to send data packet: no known endpoint for peer");
    return;
  }
  const size_t mtu = static_cast<size_t>(std::max(dev_.mtu_.load(std::memory_order_relaxed), 0));
  const size_t padded = PaddedLength(len, mtu);
  std::memset(buf.data() + kHeadroom + len, 0, padded - len);
  MessageTransportHeader header{static_cast<uint32_t>(MessageType::kTransport), kp.remote_index,
                                nonce};
  std::memcpy(buf.data(), &header, sizeof header);
  std::span<uint8_t> content = buf.subspan(kHeadroom, padded + kAuthTagSize);
  if (!kp.sending().Seal(nonce, content.first(padded), content)) return;
  std::span<const uint8_t> msg = buf.first(kHeadroom + padded + kAuthTagSize);
  std::span<const uint8_t> bufs[] = {msg};
  // Before the send: the answer may come back, and arm the keepalive timer, before Send
  // returns, and this must not cancel it.
  OnAnyAuthenticatedPacketTraversal();
  OnAnyAuthenticatedPacketSent();
  if (auto r = dev_.bind_->Send(bufs, ep); !r) {
    dev_.counters_.tx_send_errors.fetch_add(1, std::memory_order_relaxed);
    dev_.DebugDrop(dev_.log_send_, "Failed to send data packet");
    return;
  }
  tx_bytes_.fetch_add(msg.size(), std::memory_order_relaxed);
  if (len > 0) OnDataSent();
}

// The sending half of keeping keys fresh: a session that carried REKEY_AFTER_MESSAGES
// messages, or that we started REKEY_AFTER_TIME ago, is renewed while it still works.
void Peer::KeepKeyFreshSending(const Keypair& kp, TimerTime now) {
  if (kp.send_count() > kRekeyAfterMessages ||
      (kp.is_initiator && now - ToTimerTime(kp.created) >= ToTimerTime(kRekeyAfterTime))) {
    RequestHandshake(false);
  }
}

}  // namespace qv::wg
