// The engine's configuration text (IpcSet), on an engine that is created but down, so nothing
// it is told reaches a network. Each input starts from no peers; IpcGet then reads back what
// was applied, and a configuration IpcSet accepted must be what IpcGet reports it as.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "json_record.h"
#include "wg/device.h"
#include "wg/testing/memory_bind.h"
#include "wg/testing/memory_tun.h"

namespace {

struct Engine {
  std::shared_ptr<qv::wg::MemoryTun> tun = std::make_shared<qv::wg::MemoryTun>();
  std::shared_ptr<qv::wg::MemoryBind> bind = qv::wg::MemoryNetwork::New()->NewBind("fuzz");
  std::unique_ptr<qv::wg::Device> dev =
      qv::wg::Device::Create(tun, bind, qv::wg::DeviceLogger::Silent());
};

// The lines of text whose key is one of IpcGet's device or peer keys that carry configuration
// (not counters), for comparing two reports.
std::string Settings(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::string_view key = line.substr(0, line.find('='));
    if (key == "private_key" || key == "listen_port" || key == "fwmark" || key == "public_key" ||
        key == "preshared_key" || key == "endpoint" || key == "allowed_ip" ||
        key == "persistent_keepalive_interval") {
      out.append(line).push_back('\n');
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Engine& e = *new Engine;  // one engine for the whole run; never destroyed
  if (auto r = e.dev->IpcSet("replace_peers=true\n"); !r) {
    qv::fuzz::Fault("clearing the peers", r.error().Text());
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool applied = e.dev->IpcSet(text).has_value();
  const std::string report = e.dev->IpcGet();
  if (!applied) return 0;
  // What was reported applies again and reports the same.
  if (auto r = e.dev->IpcSet("replace_peers=true\n" + Settings(report)); !r) {
    qv::fuzz::Fault("the engine's own report does not apply", r.error().Text() + "\n" + report);
  }
  if (Settings(e.dev->IpcGet()) != Settings(report)) {
    qv::fuzz::Fault("the report changed on applying it", report);
  }
  return 0;
}
