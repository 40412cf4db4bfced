#include "client/tunnel.h"

namespace qv::client {

// The Wintun adapter comes with a later piece of work; until then every
// adapter-mode start on Windows fails here with the remedy the user needs, and
// --netstack is the way to run.
Result<std::unique_ptr<wg::TunDevice>> BringUpTUN(const std::string& /*ip*/,
                                                  const std::string& /*cidr*/, int /*mtu*/) {
  return Fail(
      "create QuorVane adapter: Error creating interface: the Wintun "
      "adapter is not available in "
      "this build\nPlace wintun.dll (amd64) next to the client, from "
      "https://www.wintun.net/, "
      "and run as Administrator");
}

}  // namespace qv::client
