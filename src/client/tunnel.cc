/*
 * Opens the tunnel device the agent's options ask for, and recognises command output that says a
 * thing exists already. The userspace stack also yields a network handle, which the agent keeps in
 * net_.
 */
#include "client/tunnel.h"

#include <algorithm>
#include <cctype>

#include "client/agent.h"
#include "netstack/netstack.h"

namespace qv::client {

bool AlreadyExists(std::string_view output) {
  std::string lower(output);
  // tolower is undefined for negative values, which a plain char above 127 may have.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("already exists") != std::string::npos ||
         lower.find("object already") != std::string::npos;
}

Result<std::unique_ptr<wg::TunDevice>> Agent::OpenTUN(const std::string& ip,
                                                      const std::string& cidr) {
  if (!opt_.netstack) return BringUpTUN(ip, cidr, kTunnelMTU);
  auto addr = Ipv4::Parse(ip);
  if (!addr) return Fail("ParseAddr(" + Quote(ip) + "): not an IPv4 address");
  auto stack = netstack::CreateNetTUN({*addr}, {}, kTunnelMTU);
  if (!stack) return std::unexpected(stack.error());
  {
    // net_ is shared under mu_, so the lock covers just the store, not the stack's creation.
    MutexLock lock(mu_);
    net_ = stack->net;
  }
  return std::move(stack->device);
}

}  // namespace qv::client
