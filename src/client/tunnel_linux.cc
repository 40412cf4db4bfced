#include <unistd.h>

#include <string>
#include <vector>

#include "base/ipv4.h"
#include "base/process.h"
#include "base/strings.h"
#include "client/tunnel.h"
#include "wg/tun_linux.h"

namespace qv::client {

namespace {

// `ip` from the system folders only, never from the search path.
const char* IpCommand() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "/usr/sbin/ip";
}

// `ip` says "File exists" for an address or route that is already there.
bool Tolerated(const std::string& output) {
  return AlreadyExists(output) || output.find("File exists") != std::string::npos;
}

// The node's address as a host address and a route for the whole range through the adapter.
// Both were parsed before the adapter was made; each reaches the command line as an argument of
// its own.
Result<void> ConfigureLinux(const std::string& name, const TunnelAddress& addr) {
  const Ipv4Prefix& range = addr.range;
  const uint32_t mask = range.bits == 0 ? 0 : ~uint32_t{0} << (32 - range.bits);
  const Ipv4Prefix net{Ipv4::FromU32(range.addr.ToU32() & mask), range.bits};

  auto set =
      RunProcess(IpCommand(), {"address", "add", addr.address.ToString() + "/32", "dev", name});
  if (set.error && !Tolerated(set.output)) {
    return Fail("set address on " + name + ": " + set.error->Text() + ": " +
                std::string(TrimSpace(set.output)) + " (run the client as root)");
  }
  auto route = RunProcess(IpCommand(), {"route", "add", net.ToString(), "dev", name});
  if (route.error && !Tolerated(route.output)) {
    return Fail("add route " + range.ToString() + ": " + route.error->Text() + ": " +
                std::string(TrimSpace(route.output)));
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<wg::TunDevice>> BringUpTun(const TunnelAddress& addr, int mtu) {
  auto tun = wg::LinuxTun::Create(kAdapterName, mtu);
  if (!tun) {
    return Fail("create QuorVane adapter: " + tun.error().Text() +
                "\nRun the client as root (it needs CAP_NET_ADMIN), or use --netstack");
  }
  std::unique_ptr<wg::TunDevice> dev = std::move(*tun);
  auto name = dev->Name();
  if (!name) {
    (void)dev->Close();
    return Fail(name.error());
  }
  if (auto r = ConfigureLinux(*name, addr); !r) {
    (void)dev->Close();  // takes the interface, its address and its route away
    return Fail(r.error());
  }
  return dev;
}

}  // namespace qv::client
