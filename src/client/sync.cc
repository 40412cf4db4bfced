#include "client/sync.h"

#include <algorithm>
#include <chrono>

#include "base/netif.h"
#include "base/strings.h"
#include "client/agent.h"
#include "client/peers.h"
#include "client/tunnel.h"

namespace qv::client {

std::vector<Ipv4AddrPort> CandidateAddrs(const control::Peer& p) {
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
    // This computer's own tunnel adapter carries mesh traffic, never a path to
    // it.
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

Result<void> Agent::Sync(const Context& ctx, CoordinatorAPI& api, const FileConfig& cfg,
                         PathBind& bind, PeerConfigurer& engine, const Ipv4Prefix& mesh,
                         AppliedSet& known) {
  bind.SendSession();
  bind.SendStun();

  // The relay's address reply usually arrives within a round trip; wait briefly
  // for it, and not at all once it is known.
  const auto deadline = std::chrono::steady_clock::now() + env_.timing.observed_wait;
  while (bind.Observed().empty() && std::chrono::steady_clock::now() < deadline) {
    if (ctx.WaitFor(env_.timing.observed_step)) return std::unexpected(*ctx.Err());
  }
  const std::string public_ep = bind.Observed();
  const std::vector<std::string> local = env_.local_endpoints(bind.LocalPort(), mesh);

  if (auto r = api.Endpoints(ctx, cfg.node_id, cfg.token, public_ep, local); !r) return r;
  auto netmap = api.Netmap(ctx, cfg.node_id, cfg.token);
  if (!netmap) return std::unexpected(netmap.error());
  if (auto r = ApplyPeers(engine, known, netmap->peers); !r) return r;

  auto peers = std::make_shared<std::vector<PeerStatus>>();
  peers->reserve(netmap->peers.size());
  for (const auto& p : netmap->peers) {
    bind.SetCandidates(p.node_id, CandidateAddrs(p));
    auto [path, endpoint] = bind.Path(p.node_id);
    peers->push_back(PeerStatus{p.hostname, p.address, path, endpoint});
    NotePath(p, path, endpoint);
  }
  bind.ProbeAll();

  std::lock_guard lock(mu_);  // agent before bind: Observed takes the bind's lock
  status_.public_endpoint = bind.Observed();
  peers_ = std::move(peers);
  status_.running = true;
  return Ok();
}

void Agent::NotePath(const control::Peer& p, const std::string& path, const std::string& endpoint) {
  std::string previous;
  {
    std::lock_guard lock(mu_);
    std::string& slot = paths_[p.node_id];
    if (slot == path) return;
    previous = std::move(slot);
    slot = path;
  }
  if (path == "direct") {
    Log(p.hostname + " (" + p.address + ") path direct via " + endpoint);
  } else if (!previous.empty()) {
    Log(p.hostname + " (" + p.address + ") path relay");
  }
}

}  // namespace qv::client
