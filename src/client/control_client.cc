#include "client/control_client.h"

#include <chrono>
#include <cstddef>

#include "base/files.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "client/control_file.h"
#include "client/control_proof.h"
#include "client/control_routes.h"
#include "client/outside_text.h"

namespace qv::client {

namespace {

constexpr auto kProbeTimeout = std::chrono::milliseconds(500);
constexpr auto kStatusTimeout = std::chrono::seconds(3);
constexpr size_t kShutdownReplyLimit = 256;
// A status record with ten thousand peers is about a megabyte.
constexpr size_t kStatusReplyLimit = 64u << 20;

// A client for the loopback control URL: never through a proxy, which would see the secret.
HttpClient ControlHttp(std::chrono::milliseconds timeout) {
  return HttpClient(HttpClient::Options{.timeout = timeout, .no_proxy = true});
}

HttpClientRequest ControlRequest(const std::string& method, const std::string& url,
                                 std::string_view route, const std::string& secret) {
  HttpClientRequest req;
  req.method = method;
  req.url = url + std::string(route);
  if (!secret.empty()) req.headers.push_back({"Authorization", "Bearer " + secret});
  return req;
}

}  // namespace

const Error& ErrNotRunning() {
  static const Error kErr = Error::Sentinel("Quorvane is not running");
  return kErr;
}

Error NotAnswering(const std::string& url) {
  return Error("Quorvane is not answering at " + Printable(url));
}

Result<ControlState> ControlUp(const std::string& config_path) {
  ControlState st;
  auto ctl = ReadControlUrl(config_path);
  if (!ctl) {
    const Error& e = ctl.error();
    // Windows says "access denied" for more than missing rights (a folder where the file
    // should be, say): only without an administrator's rights does it mean a console that
    // may not look, behind which an agent may well be running.
    if (e.Is(ErrNotOwnerOnly()) || (e.Is(ErrAccessDenied()) && !ProcessIsAdministrator())) {
      return Fail(e);
    }
    return st;
  }
  st.url = ctl->url;
  st.secret = ctl->secret;
  auto challenge = NewChallenge();
  if (!challenge) return Wrap("control challenge", challenge.error());

  // Asked without the secret: whatever answers must show that it knows it first.
  HttpClientRequest req = ControlRequest("GET", st.url, kStatusRoute, "");
  req.headers.push_back({std::string(kChallengeHeader), *challenge});
  auto resp = ControlHttp(kProbeTimeout).Do(Context::Background(), req, /*body_cap=*/0);
  if (resp) {
    auto proof = FindHeader(resp->headers, kProofHeader);
    if (proof && VerifyProof(st.secret, *challenge, *proof)) {
      st.agent = ControlState::Agent::kRunning;
      return st;
    }
    // Something else has the port now: the file is stale.
    ForgetControl(config_path);
    return st;
  }
  // Nothing listens, or the process that wrote the file is gone: stale too. Anything else (a
  // time-out, or no local port left to connect from) may be a live agent under load or under
  // attack, whose file must stay.
  if (resp.error().Is(ErrConnectionRefused()) || !ProcessMayBeAlive(ctl->pid)) {
    ForgetControl(config_path);
    return st;
  }
  st.agent = ControlState::Agent::kNotAnswering;
  return st;
}

Result<Status> RequestStatus(const std::string& config_path, const ControlState& st) {
  auto resp = ControlHttp(kStatusTimeout)
                  .Do(Context::Background(), ControlRequest("GET", st.url, kStatusRoute, st.secret),
                      kStatusReplyLimit);
  if (!resp) {
    if (!resp.error().Is(ErrConnectionRefused())) return Fail(NotAnswering(st.url));
    ForgetControl(config_path);
    return Fail(ErrNotRunning());
  }
  Status s;
  if (auto r = DecodeJson(resp->body, s); !r) return Fail(r.error());
  return s;
}

Result<std::string> RequestShutdown(const std::string& config_path, const ControlState& st) {
  HttpClientRequest req = ControlRequest("POST", st.url, kShutdownRoute, st.secret);
  req.headers.push_back({"Content-Type", "text/plain"});
  req.body = "";
  auto resp = ControlHttp(std::chrono::milliseconds(0))  // no overall limit
                  .Do(Context::Background(), req, kShutdownReplyLimit);
  if (!resp) {
    if (resp.error().Is(ErrConnectionRefused())) ForgetControl(config_path);
    return Wrap("shutdown", resp.error());
  }
  return std::string(TrimSpace(resp->body));
}

}  // namespace qv::client
