/*
 * Passes frames between registered nodes over one UDP socket and tells nodes the address they are
 * seen at. Listen binds the socket, Run starts threads that each loop in Serve, and Close ends
 * them by closing the socket under them. Registrations change the shared table under mu_ and bump
 * version_, which tells Refresh to recopy it, so routing reads just the worker's own copy. Counts
 * gather in the worker and reach the shared atomics through Publish.
 */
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

const frame::NodeId kZeroId{};

}  // namespace

// Uses the first 8 of the id's 16 bytes as they are: the coordinator draws ids at random, so they
// need no further mixing. memcpy avoids reading a uint64_t from bytes that may not be aligned for
// one.
size_t Relay::IdHash::operator()(const frame::NodeId& id) const noexcept {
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

// Holds mu_ while the threads start, so a concurrent Close either makes this fail or finds all of
// them in threads_. A count below 1 still starts one thread.
Result<void> Relay::Run(int threads) {
  MutexLock lock(mu_);
  if (closed_) return Fail(ErrClosed());
  if (started_) return Fail("relay already running");
  started_ = true;
  for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { Serve(); });
  return Ok();
}

void Relay::Close() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    closed_ = true;
    // Taking the list leaves threads_ empty, so a second Close has nothing to join.
    threads.swap(threads_);
  }
  (void)sock_->Close();
  // Joined without the lock: the serving threads take it to copy the session table.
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
  s.coalesced = get(counters_.coalesced);
  return s;
}

std::optional<Ipv4AddrPort> Relay::SessionOf(const frame::NodeId& id) const {
  MutexLock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

struct Relay::Worker {
  explicit Worker(std::shared_ptr<UdpSocket> sock) : io(std::move(sock)) {}
  RelayIo io;
  uint64_t version = 0;  // no version of the table is 0: the first frame takes a copy
  Sessions sessions;
  RelayStats counts;
};

void Relay::Serve() {
  Worker w(sock_);
  for (;;) {
    auto got = w.io.Receive();
    if (!got) return;  // closed
    for (const UdpDatagram& d : *got) {
      if (d.segment > 0 && d.segment < d.data.size()) {
        // Rounds up, since the last datagram of a run may be short: 3000 bytes in segments of 1200
        // give (3000 + 1199) / 1200 = 3.
        w.counts.coalesced += (d.data.size() + d.segment - 1) / d.segment;
      }
      d.ForEach([&](std::span<const uint8_t> datagram) {
        frame::FrameView f;
        if (!frame::ParseView(datagram, f)) {
          ++w.counts.malformed;
          return;
        }
        switch (f.type) {
          case frame::kTypeData:
            // The result points into the worker's table, so it is used before the next frame can
            // refresh that table. Flushing a full queue here keeps Queue from flushing by itself,
            // where the failure count it returns would be lost.
            if (const Ipv4AddrPort* to = RouteData(w, f, d.from)) {
              // Counted before it can leave, so a frame never arrives before its count.
              if (w.io.Full()) Flush(w);
              ++w.counts.forwarded;
              (void)w.io.Queue(datagram, *to);
            }
            break;
          case frame::kTypeSession:
            HandleSession(w, f, d.from);
            break;
          case frame::kTypeStun:
            HandleStun(w, f, d.from);
            break;
          default:  // probes go between nodes; address replies come from relays
            ++w.counts.unexpected;
            break;
        }
      });
    }
    // Queued frames are views into the receive buffers, so they must leave before the next
    // Receive. This also publishes the counts of a batch that forwarded nothing.
    Flush(w);
  }
}

void Relay::Flush(Worker& w) {
  Publish(w);
  if (size_t failed = w.io.Flush()) {
    counters_.send_errors.fetch_add(failed, std::memory_order_relaxed);
  }
}

void Relay::Publish(Worker& w) {
  auto add = [](std::atomic<uint64_t>& c, uint64_t& n) {
    if (n == 0) return;
    c.fetch_add(n, std::memory_order_relaxed);
    n = 0;
  };
  RelayStats& n = w.counts;
  add(counters_.forwarded, n.forwarded);
  add(counters_.sessions, n.sessions);
  add(counters_.stun, n.stun);
  add(counters_.malformed, n.malformed);
  add(counters_.bad_session, n.bad_session);
  add(counters_.spoofed, n.spoofed);
  add(counters_.no_route, n.no_route);
  add(counters_.unexpected, n.unexpected);
  add(counters_.no_session, n.no_session);
  add(counters_.send_errors, n.send_errors);
  add(counters_.coalesced, n.coalesced);
}

void Relay::Refresh(Worker& w) {
  if (version_.load(std::memory_order_acquire) == w.version) return;
  MutexLock lock(mu_);
  w.sessions = sessions_;
  // Read again under mu_, where the version cannot move, so it matches the copy just taken. If it
  // went from 2 to 3 after the check above, the worker records 3 with the table of 3.
  w.version = version_.load(std::memory_order_relaxed);
}

// The source is checked first, so a frame that fails there counts as spoofed even when its
// destination is unknown too.
const Ipv4AddrPort* Relay::RouteData(Worker& w, const frame::FrameView& f,
                                     const Ipv4AddrPort& from) {
  Refresh(w);
  auto src = w.sessions.find(f.src);
  if (src == w.sessions.end() || src->second != from) {
    ++w.counts.spoofed;
    return nullptr;
  }
  auto dst = w.sessions.find(f.dst);
  if (dst == w.sessions.end()) {
    ++w.counts.no_route;
    return nullptr;
  }
  return &dst->second;
}

void Relay::HandleSession(Worker& w, const frame::FrameView& f, const Ipv4AddrPort& from) {
  // Asked before mu_ is taken, so the directory's own locking does not nest inside the relay's.
  auto token = directory_.RelayToken(f.src);
  const std::string_view got(reinterpret_cast<const char*>(f.payload.data()), f.payload.size());
  if (!token || !SameSecret(got, *token)) {
    ++w.counts.bad_session;
    return;
  }
  {
    MutexLock lock(mu_);
    // An existing entry is left alone here, so the old address can still be compared with the new
    // one.
    auto [it, added] = sessions_.try_emplace(f.src, from);
    // The same node from the same address, the common case, leaves every copy as it is.
    if (added || it->second != from) {
      it->second = from;
      version_.fetch_add(1, std::memory_order_release);
    }
  }
  ++w.counts.sessions;
}

void Relay::HandleStun(Worker& w, const frame::FrameView& f, const Ipv4AddrPort& from) {
  Refresh(w);
  auto it = w.sessions.find(f.src);
  if (it == w.sessions.end() || it->second != from) {
    ++w.counts.no_session;
    return;
  }
  std::string text = from.ToString();
  std::array<uint8_t, frame::kHeaderLen> head;
  frame::EncodeHeader(frame::kTypeStunResp, kZeroId, f.src, head);
  // Counted first, with everything before it, so the answer never arrives before its count.
  ++w.counts.stun;
  Publish(w);
  // Sent directly rather than queued: the queue holds views, and head and text are gone once this
  // method returns.
  if (!sock_->SendTo(head, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, from)) {
    counters_.send_errors.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace qv::devserver
