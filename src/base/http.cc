/*
 * Looks up headers and reason phrases, and takes URLs apart and joins them by plain text scanning.
 * ParseHttpUrl checks an absolute URL and fills in the default port. ResolveHttpUrl checks nothing
 * and returns text, so a caller parses its result before connecting. Nothing here keeps state
 * between calls.
 */
#include "base/http.h"

#include <vector>

namespace qv {

// The view points into headers, so it is valid only while that list and its strings stay
// unchanged.
std::optional<std::string_view> FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualFoldAscii(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string_view HttpStatusReason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

Result<HttpUrl> ParseHttpUrl(std::string_view url) {
  for (char c : url) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Fail("invalid control character in URL");
    }
  }
  HttpUrl out;
  size_t sep = url.find("://");
  // Without "://" the scheme is empty and fails below, so sep + 3 is only computed from a real
  // position.
  std::string_view scheme = sep == std::string_view::npos ? std::string_view() : url.substr(0, sep);
  if (EqualFoldAscii(scheme, "http")) {
    out.scheme = "http";
    out.port = 80;
  } else if (EqualFoldAscii(scheme, "https")) {
    out.scheme = "https";
    out.port = 443;
  } else {
    return Fail("unsupported protocol scheme " + Quote(scheme));
  }
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Only the authority is searched; an '@' in the path or query is allowed.
  if (authority.find('@') != std::string_view::npos) {
    return Fail("user information in URLs is not supported");
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets come first because an IPv6 literal has colons of its own: "[::1]:8080" gives host
  // "::1" and port ":8080".
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port[0] != ':') return Fail("invalid port " + Quote(port) + " after host");
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (host.empty()) return Fail("no host in URL");
  if (!port.empty()) {
    port.remove_prefix(1);  // ':'
    if (!port.empty()) {
      auto value = ParseDecimal<uint16_t>(port);
      if (!value || *value == 0) {
        return Fail("invalid port " + Quote(std::string(":") + std::string(port)) + " after host");
      }
      out.port = *value;
    }
  }
  out.host = std::string(host);
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (tail.empty() || tail[0] != '/') {
    out.path = "/" + std::string(tail);
  } else {
    out.path = std::string(tail);
  }
  return out;
}

namespace {

// Removes "." and ".." segments from an absolute path.
std::string RemoveDotSegments(std::string_view path) {
  // Segments form a stack that ".." pops: "/a/b/../c" becomes "/a/c". A final "." or ".." names a
  // folder, so "/a/b/.." becomes "/a/".
  std::vector<std::string_view> out;
  bool trailing_slash = false;
  size_t i = 1;  // past the leading '/'
  // The bound includes path.size() so that a closing slash yields one last empty segment, which
  // keeps "/a/" from becoming "/a".
  while (i <= path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(i, next - i);
    trailing_slash = false;
    if (seg == "..") {
      // A ".." at the root has nothing to pop and is dropped.
      if (!out.empty()) out.pop_back();
      trailing_slash = true;
    } else if (seg == ".") {
      trailing_slash = true;
    } else {
      out.push_back(seg);
    }
    i = next + 1;
  }
  std::string result;
  for (auto seg : out) {
    result.push_back('/');
    result.append(seg);
  }
  if (trailing_slash || result.empty()) result.push_back('/');
  return result;
}

}  // namespace

std::string ResolveHttpUrl(std::string_view base, std::string_view ref) {
  if (size_t hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
  // A scheme: letters, digits, '+', '-', '.' before the first ':' that precedes any '/', '?'.
  size_t colon = ref.find(':');
  if (colon != std::string_view::npos && colon > 0 && colon < ref.find_first_of("/?")) {
    return std::string(ref);
  }
  // base must contain "://", which is not checked here; FollowRedirect parses it beforehand.
  size_t sep = base.find("://");
  std::string_view scheme = base.substr(0, sep);
  std::string_view rest = base.substr(sep + 3);
  size_t path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  std::string_view base_path =
      path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  // The fragment goes before the query is split off, since a '?' after '#' belongs to the
  // fragment.
  base_path = base_path.substr(0, base_path.find('#'));
  std::string_view base_query;
  if (size_t q = base_path.find('?'); q != std::string_view::npos) {
    base_query = base_path.substr(q);
    base_path = base_path.substr(0, q);
  }
  if (base_path.empty()) base_path = "/";

  std::string prefix = std::string(scheme) + "://";
  if (ref.starts_with("//")) return std::string(scheme) + ":" + std::string(ref);
  prefix.append(authority);
  // An empty reference keeps the base's query, while one that starts with '?' replaces it.
  if (ref.empty()) return prefix + std::string(base_path) + std::string(base_query);
  if (ref[0] == '?') return prefix + std::string(base_path) + std::string(ref);
  std::string_view ref_query;
  std::string_view ref_path = ref;
  // The query is set aside so that dots and slashes in it are not treated as path segments.
  if (size_t q = ref.find('?'); q != std::string_view::npos) {
    ref_query = ref.substr(q);
    ref_path = ref.substr(0, q);
  }
  std::string merged;
  // ref_path has at least one character here, because an empty ref and one starting with '?' have
  // returned above.
  if (ref_path[0] == '/') {
    merged = std::string(ref_path);
  } else {
    // The base's last segment is replaced: "/v1/a" with "b" gives "/v1/b".
    merged = std::string(base_path.substr(0, base_path.rfind('/') + 1)) + std::string(ref_path);
  }
  return prefix + RemoveDotSegments(merged) + std::string(ref_query);
}

bool SameHttpOrigin(const HttpUrl& a, const HttpUrl& b) {
  return a.scheme == b.scheme && EqualFoldAscii(a.host, b.host) && a.port == b.port;
}

}  // namespace qv
