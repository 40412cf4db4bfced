// The outbound data path.
//
//   tunnel reader ── RoutePackets ── Peer::SendPackets ──► seal in place ──► Bind::Send
//                                        │ no usable keypair
//                                        ▼
//                                  staged_ ── (session ready) ── SendStaged ──► seal ──► Send
//
// Everything from the tunnel read to Bind::Send runs on the tunnel reader's thread, in the
// buffers the packets were read into: the header goes into the headroom in front, padding and
// tag into the tailroom behind. Consecutive packets for one peer go out in one Bind::Send (up
// to its batch size), so a Bind that can send several datagrams per system call does. While
// staged packets wait (or are being sent by another thread) new packets queue behind them, so
// one peer's packets leave in the order they were read.
#include <algorithm>
#include <array>
#include <cstring>

#include "wg/device.h"
#include "wg/peer.h"

namespace qv::wg {

void Device::RoutePackets(std::span<const std::span<uint8_t>> bufs, std::span<const size_t> lens,
                          RoutingView& view, SendScratch& scratch) {
  const Routing& routing = Routes(view);
  Peer* group = nullptr;
  scratch.bufs.clear();
  scratch.lens.clear();
  auto flush = [&] {
    if (group != nullptr && !scratch.bufs.empty()) {
      group->SendPackets(scratch.bufs, scratch.lens, scratch.msgs);
    }
    scratch.bufs.clear();
    scratch.lens.clear();
  };
  for (size_t i = 0; i < bufs.size(); ++i) {
    auto ip = ParseIpHeader(bufs[i].subspan(Peer::kHeadroom, lens[i]));
    if (!ip) {
      Drop(DropReason::kTxMalformed);
      continue;
    }
    Peer* peer = routing.table.Lookup(ip->dst);
    if (peer == nullptr) {
      Drop(DropReason::kNoRoute);
      continue;
    }
    if (peer != group) {
      flush();
      group = peer;
    }
    scratch.bufs.push_back(bufs[i]);
    scratch.lens.push_back(lens[i]);
  }
  flush();
}

const std::shared_ptr<Keypair>* Peer::SendKeypairLocked(TimerTime now) const {
  if (!current_ || now - ToTimerTime(current_->created) >= ToTimerTime(kRejectAfterTime)) {
    return nullptr;
  }
  return &current_;
}

void Peer::SendPackets(std::span<const std::span<uint8_t>> bufs, std::span<const size_t> lens,
                       std::vector<std::span<const uint8_t>>& msgs) {
  if (!Running() || bufs.empty()) return;
  const TimerTime now = Now();
  std::shared_ptr<Keypair> kp;
  EndpointPtr ep;
  uint64_t first_nonce = 0;
  size_t direct = 0;  // how many go out now; the rest wait in staged_
  {
    MutexLock lock(mu_);
    if (staged_.empty() && !flushing_) {
      if (const auto* current = SendKeypairLocked(now)) {
        direct = ReserveNoncesLocked(**current, bufs.size(), first_nonce);
        if (direct > 0) {
          kp = *current;
          ep = endpoint_;
        }
      }
    }
    for (size_t i = direct; i < bufs.size(); ++i) {
      StageLocked(bufs[i].subspan(kHeadroom, lens[i]));
    }
  }
  if (direct > 0) {
    msgs.clear();
    SealAll(*kp, first_nonce, bufs.first(direct), lens.first(direct), msgs);
    const bool data = std::any_of(lens.begin(), lens.begin() + static_cast<ptrdiff_t>(direct),
                                  [](size_t len) { return len > 0; });
    Transmit(msgs, ep, data);
    KeepKeyFreshSending(*kp, now);
  }
  if (direct < bufs.size()) SendStaged();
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
  if (!Running()) return;
  {
    MutexLock lock(mu_);
    if (staged_.empty()) {
      StageLocked({});
      dev_.Debugf("Sending keepalive packet");
    }
  }
  SendStaged();
}

void Peer::SendStaged() {
  std::deque<Staged> batch;
  std::vector<std::span<const uint8_t>> msgs;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> lens;
  for (;;) {
    if (!Running()) return;
    const TimerTime now = Now();
    std::shared_ptr<Keypair> kp;
    EndpointPtr ep;
    uint64_t first_nonce = 0;
    bool exhausted = false;
    {
      MutexLock lock(mu_);
      if (flushing_ || staged_.empty()) return;  // a flusher picks up what is added meanwhile
      size_t n = 0;
      if (const auto* current = SendKeypairLocked(now)) {
        n = ReserveNoncesLocked(**current, staged_.size(), first_nonce);
        if (n > 0) kp = *current;
      }
      if (kp) {
        flushing_ = true;
        // Whatever the keypair had no nonces left for stays staged for the next session.
        for (size_t i = 0; i < n; ++i) {
          batch.push_back(std::move(staged_.front()));
          staged_.pop_front();
        }
        exhausted = !staged_.empty();
        ep = endpoint_;
      }
    }
    if (!kp) {
      // No session, an expired one, or one out of nonces: the packets wait for the next.
      RequestHandshake(false);
      return;
    }
    msgs.clear();
    bufs.clear();
    lens.clear();
    bool data = false;
    for (Staged& st : batch) {
      bufs.push_back(st.buf);
      lens.push_back(st.len);
      data = data || st.len > 0;
    }
    SealAll(*kp, first_nonce, bufs, lens, msgs);
    Transmit(msgs, ep, data);
    {
      MutexLock lock(mu_);
      flushing_ = false;
      for (Staged& s : batch) {
        if (spare_.size() < kMaxStaged) spare_.push_back(std::move(s.buf));
      }
    }
    batch.clear();
    if (exhausted) {
      RequestHandshake(false);
      return;
    }
    KeepKeyFreshSending(*kp, now);
  }
}

// Nonces come only from here, under mu_, so a run of them is consecutive.
size_t Peer::ReserveNoncesLocked(Keypair& kp, size_t want, uint64_t& first) {
  size_t got = 0;
  for (; got < want; ++got) {
    auto n = kp.NextSendCounter();
    if (!n) break;
    if (got == 0) first = *n;
  }
  return got;
}

void Peer::SealAll(Keypair& kp, uint64_t first, std::span<const std::span<uint8_t>> bufs,
                   std::span<const size_t> lens, std::vector<std::span<const uint8_t>>& msgs) {
  const size_t mtu = static_cast<size_t>(std::max(dev_.Mtu(), 0));
  // In chunks, so the batch call's list stays on the stack.
  constexpr size_t kChunk = 64;
  std::array<AeadMessage, kChunk> sealing;
  for (size_t at = 0; at < bufs.size(); at += kChunk) {
    const size_t n = std::min(kChunk, bufs.size() - at);
    for (size_t i = 0; i < n; ++i) {
      std::span<uint8_t> buf = bufs[at + i];
      const size_t len = lens[at + i];
      const size_t padded = PaddedLength(len, mtu);
      std::memset(buf.data() + kHeadroom + len, 0, padded - len);
      const uint64_t nonce = first + at + i;
      MessageTransportHeader header{static_cast<uint32_t>(MessageType::kTransport), kp.remote_index,
                                    nonce};
      std::memcpy(buf.data(), &header, sizeof header);
      sealing[i] = {nonce, buf.subspan(kHeadroom, padded + kAuthTagSize), false};
    }
    kp.Sending().SealBatch(std::span(sealing).first(n));
    for (size_t i = 0; i < n; ++i) {
      if (sealing[i].ok) msgs.push_back(bufs[at + i].first(kHeadroom + sealing[i].data.size()));
    }
  }
}

void Peer::Transmit(std::span<const std::span<const uint8_t>> msgs, const EndpointPtr& ep,
                    bool data) {
  if (msgs.empty()) return;
  if (!ep) {
    dev_.Drop(DropReason::kNoEndpoint, "Failed to send data packet: no known endpoint for peer");
    return;
  }
  // Before the send: the answer may come back, and arm the keepalive timer, before Send
  // returns, and this must not cancel it.
  OnAnyAuthenticatedPacketTraversal();
  OnAnyAuthenticatedPacketSent();
  const size_t batch = std::max<size_t>(dev_.DeviceBind().BatchSize(), 1);
  uint64_t bytes = 0;
  bool sent = false;
  for (size_t at = 0; at < msgs.size(); at += batch) {
    auto chunk = msgs.subspan(at, std::min(batch, msgs.size() - at));
    if (auto r = dev_.DeviceBind().Send(chunk, ep); !r) {
      dev_.Drop(DropReason::kSendError, "Failed to send data packet");
      continue;
    }
    for (const auto& m : chunk) bytes += m.size();
    sent = true;
  }
  tx_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  if (sent && data) OnDataSent();
}

// The sending half of keeping keys fresh: a session that carried REKEY_AFTER_MESSAGES
// messages, or that we started REKEY_AFTER_TIME ago, is renewed while it still works.
void Peer::KeepKeyFreshSending(const Keypair& kp, TimerTime now) {
  if (kp.SendCount() > kRekeyAfterMessages ||
      (kp.is_initiator && now - ToTimerTime(kp.created) >= ToTimerTime(kRekeyAfterTime))) {
    RequestHandshake(false);
  }
}

}  // namespace qv::wg
