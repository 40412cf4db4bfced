// The bind's direct-path side, answering from its public members and recording every call that
// acts on the network or asks about a peer in a Trace:
//   "session", "stun", "probe"
//   "candidates <first character of the node id> <address>..."
//   "path <first character of the node id>"
//   "forget <first character of the node id>"
//   "forget observed"
// Observed and LocalPort are only counted and answered, DirectAge only answered; ForgetObserved
// is counted, and observed stays as the test set it. Set the members before the code under test
// runs, or between its calls; they are not guarded.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ipv4.h"
#include "client/path_bind.h"
#include "client/testing/trace.h"
#include "frame/frame.h"

namespace qv::client {

class FakePathBind final : public PathBind {
 public:
  // trace may be null: the calls are then recorded nowhere.
  explicit FakePathBind(Trace* trace = nullptr) : trace_(trace) {}

  std::string observed;  // Observed's answer
  int observed_calls = 0;
  int forgot_observed = 0;
  int local_port = 41000;
  std::map<std::string, std::string> direct;  // node id -> endpoint; every other peer is relayed
  // node id -> DirectAge's answer; none for every other peer
  std::map<std::string, Clock::Duration> direct_age;

  void SendSession() override { Record("session"); }
  void SendStun() override { Record("stun"); }
  std::string Observed() override {
    ++observed_calls;
    return observed;
  }
  void ForgetObserved() override {
    ++forgot_observed;
    Record("forget observed");
  }
  int LocalPort() override { return local_port; }
  void SetCandidates(const frame::NodeId& node_id,
                     const std::vector<Ipv4AddrPort>& candidates) override;
  PeerRoute Path(const frame::NodeId& node_id) override;
  std::optional<Clock::Duration> DirectAge(const frame::NodeId& node_id) override;
  void ProbeAll() override { Record("probe"); }
  void Forget(const frame::NodeId& node_id) override;

 private:
  void Record(std::string event) {
    if (trace_ != nullptr) trace_->Add(std::move(event));
  }

  Trace* const trace_;
};

}  // namespace qv::client
