// The engine as the agent drives it, and so also the peer-configuration seam synchronisation
// drives. Every configuration text is kept whole in calls, and every call is recorded in a
// Trace:
//   "ipc private_key=<64 hex>" (or "<malformed>"): a private key is a secret, so the trace
//       keeps only its shape
//   "ipc <number of lines>": any other configuration text
//   "up"
//   "renew <unseen time in whole seconds>s"
//   "close", or "close with the control file there" when control_file is set and names a file
//       that still exists: the control endpoint goes before the engine
// Set the members before the code under test runs, and read calls only while no call runs.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/agent.h"
#include "client/testing/trace.h"

namespace qv::client {

class FakeEngine final : public Engine {
 public:
  // trace may be null: the calls are then recorded nowhere.
  explicit FakeEngine(Trace* trace = nullptr) : trace_(trace) {}

  std::optional<std::string> refuse_ipc;  // IpcSet fails with this text
  std::optional<std::string> fail_up;     // Up fails with this text
  std::filesystem::path control_file;
  std::vector<std::string> calls;  // every IpcSet text, refused ones too
  // What the agent gave the engine to call on a handshake from an unknown key; a test calls it
  // as the engine would.
  std::function<void()> unknown_peer;

  // Traffic's answer; reading it is not recorded.
  std::vector<wg::PeerTraffic> traffic;

  Result<void> IpcSet(std::string_view text) override;
  Result<void> Up() override;
  void Close() override;
  std::vector<wg::PeerTraffic> Traffic() override { return traffic; }
  void RenewSessions(Clock::Duration unseen) override;

 private:
  void Record(std::string event) {
    if (trace_ != nullptr) trace_->Add(std::move(event));
  }

  Trace* const trace_;
};

}  // namespace qv::client
