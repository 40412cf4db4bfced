#include "client/sync.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include "base/encoding.h"
#include "base/netif.h"
#include "base/strings.h"
#include "client/outside_text.h"
#include "client/peers.h"
#include "client/tunnel.h"
#include "frame/frame.h"

namespace qv::client {

namespace {

// The status record's words for a path, and the direct address as text (empty for the relay).
std::string PathName(PathKind kind) { return kind == PathKind::kDirect ? "direct" : "relay"; }
std::string EndpointText(const PeerRoute& route) {
  return route.direct ? route.direct->ToString() : std::string();
}

// Whole seconds from then to now; a clock that was set back counts as no time at all.
int64_t AgeSeconds(Clock::Duration d) {
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// A count for the record's signed integers; no real count comes near the limit.
int64_t Count(uint64_t n) {
  return static_cast<int64_t>(std::min<uint64_t>(n, std::numeric_limits<int64_t>::max()));
}

}  // namespace

std::vector<Ipv4AddrPort> CandidateAddrs(const records::Peer& p) {
  std::vector<Ipv4AddrPort> out;
  out.reserve(1 + p.local.size());
  if (auto a = Ipv4AddrPort::Parse(p.public_endpoint)) out.push_back(*a);
  for (const auto& l : p.local) {
    if (auto a = Ipv4AddrPort::Parse(l)) out.push_back(*a);
  }
  return out;
}

std::vector<std::string> LocalEndpointsOf(const std::vector<NetInterface>& ifaces, int port,
                                          const Ipv4Prefix& mesh) {
  std::vector<std::string> out;
  if (port <= 0 || port > 65535) return out;
  for (const auto& itf : ifaces) {
    // This computer's own tunnel adapter carries mesh traffic, never a path to it.
    if (!itf.up || EqualFoldAscii(itf.name, kAdapterName)) continue;
    for (const auto& a : itf.addrs) {
      // An address given without a mask is a peer's, not one of this interface's own.
      if (!a.prefix_len) continue;
      auto v4 = a.ToIpv4();  // IPv4, or IPv4-mapped IPv6
      if (!v4) continue;
      const Ipv4 ip = *v4;
      if (ip.IsLoopback() || ip.IsLinkLocal() || mesh.Contains(ip)) continue;
      out.push_back(Ipv4AddrPort{ip, static_cast<uint16_t>(port)}.ToString());
    }
  }
  return out;
}

std::vector<std::string> LocalEndpoints(int port, const Ipv4Prefix& mesh) {
  if (port <= 0) return {};
  auto ifaces = ListInterfaces();
  if (!ifaces) return {};
  return LocalEndpointsOf(*ifaces, port, mesh);
}

void AddPeerHealth(std::vector<PeerStatus>& peers, const std::vector<PeerLink>& links,
                   const std::vector<wg::PeerTraffic>& traffic, PathBind& bind,
                   std::chrono::system_clock::time_point wall_now) {
  std::map<wg::PublicKey, const wg::PeerTraffic*> by_key;
  for (const auto& t : traffic) by_key.emplace(t.public_key, &t);
  const size_t n = std::min(peers.size(), links.size());
  for (size_t i = 0; i < n; ++i) {
    PeerStatus& p = peers[i];
    const PeerLink& link = links[i];
    if (link.public_key) {
      if (auto it = by_key.find(*link.public_key); it != by_key.end()) {
        const wg::PeerTraffic& t = *it->second;
        if (t.last_handshake != std::chrono::system_clock::time_point{}) {
          p.handshake_age =
              AgeSeconds(std::chrono::duration_cast<Clock::Duration>(wall_now - t.last_handshake));
        }
        p.rx_bytes = Count(t.rx_bytes);
        p.tx_bytes = Count(t.tx_bytes);
      }
    }
    if (link.node_id) {
      if (auto age = bind.DirectAge(*link.node_id)) p.direct_age = AgeSeconds(*age);
    }
  }
}

namespace {

// A node id in one spelling, so that a map that only changes the case of an id does not make
// the bind forget a peer the map still names (the engine holds that entry's endpoint).
std::string CanonicalId(const std::string& id) {
  auto raw = frame::ParseId(id);
  return raw ? frame::FormatId(*raw) : id;
}

}  // namespace

Syncer::Syncer(CoordinatorApi& api, PeerConfigurer& engine, PathBind& bind, SyncConfig cfg)
    : api_(api), engine_(engine), bind_(bind), cfg_(std::move(cfg)) {}

SyncStatus Syncer::Latest() const {
  MutexLock lock(mu_);
  return latest_;
}

Result<void> Syncer::Sync(const Context& ctx) {
  auto r = Attempt(ctx);
  if (!r) {
    // The coordinator's error text may be in it.
    std::string error = Printable(r.error().Text());
    MutexLock lock(mu_);
    latest_.error = std::move(error);
  }
  return r;
}

void Syncer::NetworkChanged() {
  network_changed_.store(true);
  CancelFunc cancel;
  {
    MutexLock lock(run_mu_);
    cancel = cancel_run_;
  }
  if (cancel) cancel();
}

Result<void> Syncer::Attempt(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    MutexLock lock(run_mu_);
    cancel_run_ = cancel;
  }
  auto r = Pass(ctx);
  {
    MutexLock lock(run_mu_);
    cancel_run_ = nullptr;
  }
  // Ended by a change of addresses rather than by the run: say so, the next one follows.
  const bool cut = !r && ctx.Done() && !parent.Done();
  cancel();  // releases the child's registration with parent
  if (cut) return Fail("ended by a change of addresses");
  return r;
}

Result<void> Syncer::Pass(const Context& ctx) {
  if (network_changed_.exchange(false)) {
    api_.CloseIdle();
    bind_.ForgetObserved();
  }
  bind_.SendSession();
  bind_.SendStun();

  // The relay's address reply usually arrives within a round trip; wait briefly for it, and not
  // at all once it is known.
  const Clock& clock = *cfg_.clock;
  const auto deadline = clock.Now() + cfg_.timing.observed_wait;
  while (bind_.Observed().empty() && clock.Now() < deadline) {
    if (clock.WaitFor(ctx, cfg_.timing.observed_step)) return Fail(*ctx.Err());
  }
  const std::string public_ep = bind_.Observed();
  const int port = bind_.LocalPort();
  const std::vector<std::string> local = cfg_.local_endpoints
                                             ? cfg_.local_endpoints(port, cfg_.mesh)
                                             : LocalEndpoints(port, cfg_.mesh);

  auto netmap = Exchange(ctx, public_ep, local);
  if (!netmap) {
    // Probes keep every direct path fresh, so they go out even when the coordinator cannot be
    // reached, to the candidates of the last map that the bind still holds. Without them each
    // direct path would go stale in an outage longer than the bind's freshness, and traffic
    // would fall back to a relay that may well be down with the coordinator.
    bind_.ProbeAll();
    return Fail(netmap.error());
  }

  auto peers = std::make_shared<std::vector<PeerStatus>>();
  peers->reserve(netmap->peers.size());
  auto links = std::make_shared<std::vector<PeerLink>>();
  links->reserve(netmap->peers.size());
  // A peer that left the map is probed no more, its share of the candidates the bind keeps goes
  // to the others, and nothing kept for it stays: a coordinator that sends fresh peers in every
  // map would otherwise grow this node without end.
  std::unordered_set<std::string> probed;
  for (const auto& p : netmap->peers) probed.insert(CanonicalId(p.node_id));
  for (const auto& id : probed_) {
    if (probed.contains(id)) continue;
    if (auto raw = frame::ParseId(id)) bind_.Forget(*raw);
    paths_.erase(id);
  }
  probed_ = std::move(probed);
  for (const auto& p : netmap->peers) {
    // The bind knows peers by their identifier's bytes; one whose text does not parse has no
    // entry there and stays on the relay.
    PeerRoute route;
    PeerLink& link = links->emplace_back();
    if (auto id = frame::ParseId(p.node_id)) {
      bind_.SetCandidates(*id, CandidateAddrs(p));
      route = bind_.Path(*id);
      link.node_id = *id;
    }
    if (wg::PublicKey key{}; Base64DecodeInto(p.public_key, key)) link.public_key = key;
    peers->push_back(PeerStatus{p.hostname, p.address, PathName(route.kind), EndpointText(route)});
    NotePath(p, route);
  }
  bind_.ProbeAll();

  std::string observed = bind_.Observed();
  const auto now = cfg_.wall_now ? cfg_.wall_now() : std::chrono::system_clock::now();
  MutexLock lock(mu_);
  latest_.public_endpoint = std::move(observed);
  latest_.peers = std::move(peers);
  latest_.links = std::move(links);
  latest_.last_success = now;
  latest_.error.clear();
  return Ok();
}

Result<records::NetmapResponse> Syncer::Exchange(const Context& ctx, const std::string& public_ep,
                                                 const std::vector<std::string>& local) {
  if (auto r = api_.Endpoints(ctx, cfg_.node_id, cfg_.token, public_ep, local); !r) {
    return Fail(r.error());
  }
  auto netmap = api_.Netmap(ctx, cfg_.node_id, cfg_.token);
  if (!netmap) return Fail(netmap.error());
  if (auto r = ApplyPeers(engine_, applied_, netmap->peers); !r) return Fail(r.error());
  return netmap;
}

void Syncer::NotePath(const records::Peer& p, const PeerRoute& route) {
  std::optional<PathKind>& slot = paths_[CanonicalId(p.node_id)];
  if (slot == route.kind) return;
  const bool had_one = slot.has_value();
  slot = route.kind;
  // The name and address are the coordinator's text.
  const std::string who = Printable(p.hostname) + " (" + Printable(p.address) + ")";
  if (route.kind == PathKind::kDirect) {
    cfg_.log->Log(who + " path direct via " + EndpointText(route));
  } else if (had_one) {
    cfg_.log->Log(who + " path relay");
  }
}

}  // namespace qv::client
