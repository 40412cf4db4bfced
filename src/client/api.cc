#include "client/api.h"

#include "base/strings.h"
#include "client/outside_text.h"

namespace qv::client {

namespace {

// Enough for every refusal the coordinator words itself, for the start of an error page, and
// for a decoder's complaint (which quotes the answer where it broke off).
constexpr size_t kMaxReasonBytes = 200;

}  // namespace

ApiClient::ApiClient(std::string_view server_url)
    : http_(
          HttpClient::Options{std::chrono::duration_cast<std::chrono::milliseconds>(kApiTimeout)}) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  base_ = std::string(server_url);
}

std::unique_ptr<ApiClient> NewApi(std::string_view server_url) {
  return std::make_unique<ApiClient>(server_url);
}

Result<void> ApiClient::Do(const Context& ctx, std::string_view method, std::string_view path,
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

  auto res = http_.Do(ctx, req, kApiMaxAnswer);
  if (!res) return Fail(res.error());

  if (res->status < 300) {
    if (fill && res->status != 204 && !res->body.empty()) {
      auto decoded = DecodeJsonObject(res->body, fill);
      // Cut, like a refusal's reason: the decoder quotes what it failed on, and a map cut at the
      // answer cap can break off inside a text of any length.
      if (!decoded) {
        return Wrap("decode response", Error(Excerpt(decoded.error().Text(), kMaxReasonBytes)));
      }
    }
    return Ok();
  }
  // The reason: the server's "error" text, else its body, else the status line; a short,
  // single line of it, since it ends up in errors and log lines (an error page can be long).
  records::ErrorResponse er;
  (void)DecodeJson(res->body, er);
  std::string reason = Excerpt(er.error, kMaxReasonBytes);
  if (reason.empty()) reason = Excerpt(res->body, kMaxReasonBytes);
  if (reason.empty()) reason = Excerpt(res->status_text, kMaxReasonBytes);
  if (res->status == 401) return Fail(Error::WithCause("server: " + reason, ErrUnauthorized()));
  return Fail("server: " + reason);
}

Result<records::RegisterResponse> ApiClient::Register(const Context& ctx,
                                                      const std::string& auth_key,
                                                      const std::string& public_b64,
                                                      const std::string& hostname) {
  records::RegisterResponse out;
  auto r = Do(ctx, "POST", "/v1/register", "",
              records::EncodeJson(records::RegisterRequest{auth_key, public_b64, hostname}),
              [&out](JsonFields& f) { records::BindJson(f, out); });
  if (!r) return Fail(r.error());
  return out;
}

Result<records::NetmapResponse> ApiClient::Netmap(const Context& ctx, const std::string& node_id,
                                                  const std::string& token) {
  records::NetmapResponse out;
  auto r = Do(ctx, "GET", "/v1/netmap?node=" + node_id, token, std::nullopt,
              [&out](JsonFields& f) { records::BindJson(f, out); });
  if (!r) return Fail(r.error());
  return out;
}

Result<void> ApiClient::Endpoints(const Context& ctx, const std::string& node_id,
                                  const std::string& token, const std::string& public_endpoint,
                                  const std::vector<std::string>& local) {
  return Do(ctx, "POST", "/v1/endpoints?node=" + node_id, token,
            records::EncodeJson(records::EndpointsRequest{public_endpoint, local}), nullptr);
}

bool Permanent(const std::optional<Error>& err) {
  if (!err) return false;
  const std::string& text = err->Text();
  for (std::string_view phrase :
       {"auth key", "IP range is full", "no IP range", "invalid public key"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

const Error& ErrUnauthorized() {
  static const Error kErr = Error::Sentinel("unauthorized");
  return kErr;
}

}  // namespace qv::client
