/*
 * Answers the agent's coordinator requests from what a test has set, without a network. Each
 * request is recorded before anything can fail, so refused and canceled ones show in the trace
 * too. Netmap and Endpoints then check the context first, the refused token second and the
 * scripted errors last; Register looks only at its queue of answers.
 */
#include "client/testing/fake_coordinator.h"

#include <utility>

namespace qv::client {

Result<records::RegisterResponse> FakeCoordinator::Register(const Context&,
                                                            const std::string& auth_key,
                                                            const std::string& public_key,
                                                            const std::string& hostname) {
  Record("register " + auth_key + " " + std::to_string(public_key.size()) + " " + hostname);
  if (registrations.empty()) return Fail("no registration scripted");
  // Answers are used up until one is left, which is then copied for each later call: with A and B
  // queued, three calls get A, B, B.
  if (registrations.size() > 1) {
    auto r = std::move(registrations.front());
    registrations.pop_front();
    return r;
  }
  return registrations.front();
}

Result<records::NetmapResponse> FakeCoordinator::Netmap(const Context& ctx,
                                                        const std::string& node_id,
                                                        const std::string& token) {
  Record("netmap " + node_id + " " + token);
  if (ctx.Done()) return Fail(*ctx.Err());
  // While refused_token is unset this matches no token, not even an empty one.
  if (token == refused_token)
    return Fail(Error::WithCause("server: unauthorized", ErrUnauthorized()));
  if (netmap_error) return Fail(*netmap_error);
  return map;
}

Result<void> FakeCoordinator::Endpoints(const Context& ctx, const std::string& node_id,
                                        const std::string& token, const std::string& public_ep,
                                        const std::vector<std::string>& local) {
  std::string e = "endpoints " + node_id + " " + token + " [" + public_ep + "]";
  for (const auto& l : local) e += " " + l;
  Record(std::move(e));
  if (ctx.Done()) return Fail(*ctx.Err());
  if (token == refused_token)
    return Fail(Error::WithCause("server: unauthorized", ErrUnauthorized()));
  // Only reports that got past the context and token checks use up a failure. With 2 set, two
  // reports fail and the third goes on to endpoints_error.
  if (endpoint_failures > 0) {
    --endpoint_failures;
    return Fail("server: 502 Bad Gateway");
  }
  if (endpoints_error) return Fail(*endpoints_error);
  return Ok();
}

}  // namespace qv::client
