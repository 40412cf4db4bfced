#include "client/tunnel_windows.h"

#include <windows.h>

#include "base/ipv4.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/text_windows.h"
#include "client/tunnel.h"
#include "wg/tun_windows.h"

namespace qv::client {

Result<std::string> SystemNetsh() {
  std::wstring dir(MAX_PATH, L'\0');
  UINT n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  if (n >= dir.size()) {  // too small: n is the size needed, its NUL included
    dir.resize(n);
    n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  }
  if (n == 0 || n >= dir.size()) return Fail("find netsh.exe: " + SystemMessage(GetLastError()));
  dir.resize(n);
  return Utf8FromWide(dir.c_str()) + "\\netsh.exe";
}

Result<void> ConfigureWindows(const std::string& name, const TunnelAddress& addr) {
  auto netsh = SystemNetsh();
  if (!netsh) return Wrap("set address on " + name, netsh.error());
  return ConfigureWindows(name, addr, *netsh);
}

Result<void> ConfigureWindows(const std::string& name, const TunnelAddress& addr,
                              const std::string& netsh) {
  // Both were parsed strictly, so their text is the coordinator's, byte for byte.
  const std::string ip = addr.address.ToString();
  const std::string cidr = addr.range.ToString();
  auto set =
      RunProcess(netsh, {"interface", "ipv4", "set", "address", "name=" + name, "source=static",
                         "address=" + ip, "mask=255.255.255.255", "gateway=none"});
  if (set.error && !AlreadyExists(set.output)) {
    return Fail("set address on " + name + ": " + set.error->Text() + ": " +
                std::string(TrimSpace(set.output)) + " (run the client as Administrator)");
  }
  // store=active: the route goes with the adapter instead of outliving it in the registry.
  auto route = RunProcess(netsh, {"interface", "ipv4", "add", "route", "prefix=" + cidr,
                                  "interface=" + name, "metric=1", "store=active"});
  if (route.error && !AlreadyExists(route.output)) {
    return Fail("add route " + cidr + ": " + route.error->Text() + ": " +
                std::string(TrimSpace(route.output)));
  }
  return Ok();
}

Result<std::unique_ptr<wg::TunDevice>> BringUpTun(const TunnelAddress& addr, int mtu) {
  auto tun = wg::CreateWintunTun(kAdapterName, mtu);
  if (!tun) {
    return Fail("create QuorVane adapter: " + tun.error().Text() +
                "\nPlace wintun.dll (amd64) next to the client, from https://www.wintun.net/, "
                "and run as Administrator");
  }
  std::unique_ptr<wg::TunDevice> dev = std::move(*tun);
  auto name = dev->Name();
  if (!name) {
    (void)dev->Close();  // best effort: the name's error is the one to report
    return Fail(name.error());
  }
  if (auto r = ConfigureWindows(*name, addr); !r) {
    (void)dev->Close();  // takes the adapter, and with it the address, away
    return Fail(r.error());
  }
  return dev;
}

}  // namespace qv::client
