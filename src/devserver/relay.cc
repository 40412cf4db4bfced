#include "devserver/relay.h"

#include "base/compare.h"
#include "devserver/relay_io.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qv::devserver {

namespace {

// Bursts of traffic between many nodes queue here while a serving thread is busy.
constexpr int kSocketBufferBytes = 4 << 20;

const frame::NodeID kZeroID{};

void Bump(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

size_t Relay::IDHash::operator()(const frame::NodeID& id) const noexcept {
  uint64_t h;
  std::memcpy(&h, id.data(), sizeof h);
  return static_cast<size_t>(h);
}

Result<std::unique_ptr<Relay>> Relay::Listen(const Ipv4AddrPort& addr,
                                             const NodeDirectory& directory) {
  auto sock = UdpSocket::Open(addr);
  if (!sock) return Fail(sock.error());
  auto local = (*sock)->LocalAddr();
  if (!local) {
    (void)(*sock)->Close();
    return Fail(local.error());
  }
  (*sock)->SetBufferSizes(kSocketBufferBytes);
  return std::unique_ptr<Relay>(new Relay(std::move(*sock), *local, directory));
}

Relay::Relay(std::shared_ptr<UdpSocket> sock, const Ipv4AddrPort& addr,
             const NodeDirectory& directory)
    : sock_(std::move(sock)), addr_(addr), directory_(directory) {}

Relay::~Relay() { Close(); }

Result<void> Relay::Run(int threads) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrClosed());
  if (started_) return Fail("relay already running");
  started_ = true;
  for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { Serve(); });
  return Ok();
}

void Relay::Close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    threads.swap(threads_);
  }
  (void)sock_->Close();
  // Joined without the lock: the serving threads take it for every session lookup.
  for (auto& t : threads) t.join();
}

RelayStats Relay::Stats() const {
  auto get = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  RelayStats s;
  s.forwarded = get(counters_.forwarded);
  s.sessions = get(counters_.sessions);
  s.stun = get(counters_.stun);
  s.malformed = get(counters_.malformed);
  s.bad_session = get(counters_.bad_session);
  s.spoofed = get(counters_.spoofed);
  s.no_route = get(counters_.no_route);
  s.unexpected = get(counters_.unexpected);
  s.no_session = get(counters_.no_session);
  s.send_errors = get(counters_.send_errors);
  return s;
}

std::optional<Ipv4AddrPort> Relay::SessionOf(const frame::NodeID& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void Relay::Serve() {
  RelayIO io(sock_);
  for (;;) {
    auto got = io.Receive();
    if (!got) return;  // closed
    for (const RelayDatagram& d : *got) {
      frame::FrameView f;
      if (!frame::ParseView(d.data, f)) {
        Bump(counters_.malformed);
        continue;
      }
      switch (f.type) {
        case frame::kTypeData:
          if (auto to = RouteData(f, d.addr)) {
            Bump(counters_.forwarded);
            counters_.send_errors.fetch_add(io.Queue(d.data, *to), std::memory_order_relaxed);
          }
          break;
        case frame::kTypeSession:
          HandleSession(f, d.addr);
          break;
        case frame::kTypeStun:
          HandleStun(f, d.addr);
          break;
        default:  // probes go between nodes; address replies come from relays
          Bump(counters_.unexpected);
          break;
      }
    }
    counters_.send_errors.fetch_add(io.Flush(), std::memory_order_relaxed);
  }
}

std::optional<Ipv4AddrPort> Relay::RouteData(const frame::FrameView& f, const Ipv4AddrPort& from) {
  std::lock_guard lock(mu_);
  auto src = sessions_.find(f.src);
  if (src == sessions_.end() || src->second != from) {
    Bump(counters_.spoofed);
    return std::nullopt;
  }
  auto dst = sessions_.find(f.dst);
  if (dst == sessions_.end()) {
    Bump(counters_.no_route);
    return std::nullopt;
  }
  return dst->second;
}

void Relay::HandleSession(const frame::FrameView& f, const Ipv4AddrPort& from) {
  auto token = directory_.RelayToken(f.src);
  const std::string_view got(reinterpret_cast<const char*>(f.payload.data()), f.payload.size());
  if (!token || !SameSecret(got, *token)) {
    Bump(counters_.bad_session);
    return;
  }
  {
    std::lock_guard lock(mu_);
    sessions_[f.src] = from;
  }
  Bump(counters_.sessions);
}

void Relay::HandleStun(const frame::FrameView& f, const Ipv4AddrPort& from) {
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(f.src);
    if (it == sessions_.end() || it->second != from) {
      Bump(counters_.no_session);
      return;
    }
  }
  std::string text = from.ToString();
  std::array<uint8_t, frame::kHeaderLen> head;
  frame::EncodeHeader(frame::kTypeStunResp, kZeroID, f.src, head);
  Bump(counters_.stun);  // counted first, so the answer never arrives before its count
  if (!sock_->SendTo(head, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, from)) {
    Bump(counters_.send_errors);
  }
}

}  // namespace qv::devserver
