// Types shared by the HTTP server and the HTTP client: header lists, reason phrases and the
// parts of an http:// or https:// URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strings.h"

namespace qv {

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};
// In the order received or to be sent; a name may repeat.
using HttpHeaders = std::vector<HttpHeader>;

// The value of the first header named name (compared without regard to ASCII case).
std::optional<std::string_view> FindHeader(const HttpHeaders& headers, std::string_view name);

// The standard reason phrase of a status code ("Bad Gateway" for 502), or "" when unknown.
std::string_view HttpStatusReason(int status);

// An absolute http:// or https:// URL split into the parts a connection needs.
struct HttpUrl {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for an IPv6 literal
  uint16_t port = 0;   // the explicit port, else 80 or 443
  std::string path;    // path and query, "/" when the URL has none; no fragment
};

// Splits url. Errors: a scheme other than http or https ("unsupported protocol scheme \"\"" for
// a URL without one), an empty host, a bad port, or control characters anywhere in the URL.
Result<HttpUrl> ParseHttpUrl(std::string_view url);

// The absolute URL that ref (a redirect's Location: absolute, "//host/..", "/path", "?query" or
// a relative path) names when seen from base, an absolute URL. Dot segments are removed and a
// fragment is dropped.
std::string ResolveHttpUrl(std::string_view base, std::string_view ref);

// True when a and b (absolute URLs) share scheme, host and port.
bool SameHttpOrigin(const HttpUrl& a, const HttpUrl& b);

}  // namespace qv
