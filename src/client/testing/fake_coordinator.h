// A coordinator that answers from its public members and records every request in a Trace:
//   "register <auth key> <public key length> <hostname>"
//   "netmap <node id> <token>"
//   "endpoints <node id> <token> [<public endpoint>] <local endpoint>..."
//   "close idle"
// Set the members before the code under test runs; they are not guarded.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/api.h"
#include "client/testing/trace.h"
#include "records/types.h"

namespace qv::client {

class FakeCoordinator final : public CoordinatorApi {
 public:
  // trace may be null: the requests are then recorded nowhere.
  explicit FakeCoordinator(Trace* trace = nullptr) : trace_(trace) {}

  // Register's answers in turn; the last one answers every request after it. Empty: every
  // registration fails.
  std::deque<Result<records::RegisterResponse>> registrations;
  records::NetmapResponse map;  // Netmap's answer
  std::optional<std::string> netmap_error;
  std::optional<std::string> endpoints_error;
  int endpoint_failures = 0;  // the next this many endpoint reports fail with a 502
  // Requests with this token fail as a 401 does: the coordinator has forgotten it.
  std::optional<std::string> refused_token;

  Result<records::RegisterResponse> Register(const Context& ctx, const std::string& auth_key,
                                             const std::string& public_key,
                                             const std::string& hostname) override;
  // Both fail with the context's error once it is done, as a real request would.
  Result<records::NetmapResponse> Netmap(const Context& ctx, const std::string& node_id,
                                         const std::string& token) override;
  Result<void> Endpoints(const Context& ctx, const std::string& node_id, const std::string& token,
                         const std::string& public_ep,
                         const std::vector<std::string>& local) override;
  void CloseIdle() override { Record("close idle"); }

 private:
  void Record(std::string event) {
    if (trace_ != nullptr) trace_->Add(std::move(event));
  }

  Trace* const trace_;
};

}  // namespace qv::client
