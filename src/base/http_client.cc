/*
 * Holds the parts of an exchange that do not depend on the platform: the error causes, the name
 * put before errors, and the redirect rules. A back end asks IsFollowedRedirect about each answer
 * and, if it says yes, has FollowRedirect rewrite the request in place before sending it again.
 * Since the same request is rewritten at each hop, what one hop drops cannot return later.
 */
#include "base/http_client.h"

namespace qv {

const Error& ErrTimeLimit() {
  static const Error kErr = Error::Sentinel("time limit exceeded");
  return kErr;
}

const Error& ErrCannotConnect() {
  static const Error kErr = Error::Sentinel("cannot connect");
  return kErr;
}

const Error& ErrConnectionRefused() {
  static const Error kErr = Error::WithCause("connection refused", ErrCannotConnect());
  return kErr;
}

std::string HttpExchangeName(std::string_view method, std::string_view url) {
  std::string name;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    name.push_back(c);
  }
  // A password in the URL stays out of error texts and logs.
  std::string shown(url);
  if (size_t sep = shown.find("://"); sep != std::string::npos) {
    size_t start = sep + 3;
    size_t end = shown.find_first_of("/?#", start);
    size_t at = shown.rfind('@', end == std::string::npos ? shown.size() : end);
    if (at != std::string::npos && at >= start) {
      size_t colon = shown.find(':', start);
      if (colon != std::string::npos && colon < at)
        shown.replace(colon + 1, at - colon - 1, "xxxxx");
    }
  }
  name.push_back(' ');
  name.append(Quote(shown));
  return name;
}

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<void> FollowRedirect(HttpClientRequest& request, int status, std::string_view location) {
  auto from = ParseHttpUrl(request.url);
  if (!from) return Fail(from.error());
  std::string next_text = ResolveHttpUrl(request.url, location);
  auto next = ParseHttpUrl(next_text);
  // Both failures return before the request is touched.
  if (!next) return Wrap("redirect to " + Quote(next_text), next.error());
  auto drop_body = [&request] {
    request.body.reset();
    // These headers describe a body that is no longer sent.
    std::erase_if(request.headers, [](const HttpHeader& h) {
      return EqualFoldAscii(h.name, "Content-Type") || EqualFoldAscii(h.name, "Content-Length");
    });
  };
  // A HEAD stays a HEAD, so its answer still comes without a body.
  const bool to_get = (status == 303 && request.method != "HEAD") ||
                      ((status == 301 || status == 302) && request.method == "POST");
  if (to_get) {
    request.method = "GET";
    drop_body();
  }
  // A registration's body carries the auth key, and the bearer token is for its server alone.
  if (!SameHttpOrigin(*next, *from)) {
    std::erase_if(request.headers,
                  [](const HttpHeader& h) { return EqualFoldAscii(h.name, "Authorization"); });
    drop_body();
  }
  request.url = std::move(next_text);
  return Ok();
}

}  // namespace qv
