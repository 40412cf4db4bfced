#include "client/api.h"

#include "base/strings.h"

namespace qv::client {

apiClient::apiClient(std::string_view server_url)
    : http_(
          HttpClient::Options{std::chrono::duration_cast<std::chrono::milliseconds>(apiTimeout)}) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  base_ = std::string(server_url);
}

std::unique_ptr<apiClient> newAPI(std::string_view server_url) {
  return std::make_unique<apiClient>(server_url);
}

Result<void> apiClient::Do(const Context& ctx, std::string_view method, std::string_view path,
                           std::string_view token, const std::optional<std::string>& send,
                           const JsonBinder& fill) {
  HttpClientRequest req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  if (send) {
    req.body = *send;
    req.headers.push_back({"Content-Type", "application/json"});
  }
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + std::string(token)});

  auto res = http_.Do(ctx, req, apiMaxAnswer);
  if (!res) return Fail(res.error());

  if (res->status < 300) {
    if (fill && res->status != 204 && !res->body.empty()) {
      auto decoded = DecodeJsonObject(res->body, fill);
      if (!decoded) return Wrap("decode response", decoded.error());
    }
    return Ok();
  }
  // The reason: the server's "error" text, else its whole body, else the status line.
  control::ErrorResponse er;
  (void)DecodeJson(res->body, er);
  std::string reason = er.Error;
  if (reason.empty()) reason = std::string(TrimSpace(res->body));
  if (reason.empty()) reason = res->status_text;
  return Fail("server: " + reason);
}

Result<control::RegisterResponse> apiClient::Register(const Context& ctx,
                                                      const std::string& authKey,
                                                      const std::string& publicB64,
                                                      const std::string& hostname) {
  control::RegisterResponse out;
  auto r = Do(ctx, "POST", "/v1/register", "",
              control::EncodeJson(control::RegisterRequest{authKey, publicB64, hostname}),
              [&out](JsonFields& f) { control::BindJson(f, out); });
  if (!r) return Fail(r.error());
  return out;
}

Result<control::NetmapResponse> apiClient::Netmap(const Context& ctx, const std::string& nodeID,
                                                  const std::string& token) {
  control::NetmapResponse out;
  auto r = Do(ctx, "GET", "/v1/netmap?node=" + nodeID, token, std::nullopt,
              [&out](JsonFields& f) { control::BindJson(f, out); });
  if (!r) return Fail(r.error());
  return out;
}

Result<void> apiClient::Endpoints(const Context& ctx, const std::string& nodeID,
                                  const std::string& token, const std::string& publicEndpoint,
                                  const std::vector<std::string>& local) {
  return Do(ctx, "POST", "/v1/endpoints?node=" + nodeID, token,
            control::EncodeJson(control::EndpointsRequest{publicEndpoint, local}), nullptr);
}

bool permanent(const std::optional<Error>& err) {
  if (!err) return false;
  const std::string& text = err->text();
  for (std::string_view phrase :
       {"auth key", "IP range is full", "no IP range", "invalid public key"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qv::client
