// An HTTP client over each platform's standard library (WinHTTP on Windows; on Linux, libcurl
// for https and proxies, and a small transport of our own for plain http without a proxy).
//
// One exchange: the request goes out, redirects are followed (at most 10, as FollowRedirect says),
// and the final answer comes back with its body read up to a cap; bytes beyond the cap are neither
// read nor reported. The exchange ends early when its Context ends (the error Is() ErrCanceled() or
// ErrDeadlineExceeded()) or when the client's own time limit passes (Is() ErrTimeLimit()).
// Every error names the exchange: `Post "http://127.0.0.1:1/v1/register": <cause>`.
//
// Thread-safe: exchanges may run concurrently. Connections are kept open and reused by later
// exchanges of the same client.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace qv {

// The cause of an exchange stopped by the client's time limit: "time limit exceeded".
const Error& ErrTimeLimit();

// The cause of an exchange whose server could not be reached: no connection was made, for
// whatever reason. Errors that mean this wrap it, whatever the platform's wording.
const Error& ErrCannotConnect();

// The narrower cause of an exchange whose connection was refused: the host answered that
// nothing listens on the port. On a loopback address that is the one connect failure that
// proves no server is there; every other one (no local port left to connect from, a time-out)
// says nothing about the server. Errors that mean this wrap it, and it Is() ErrCannotConnect().
const Error& ErrConnectionRefused();

// Answer headers beyond this many bytes (all lines together, the status line included) end the
// exchange with an error: a server could otherwise make the client hold any amount of them.
inline constexpr size_t kMaxAnswerHeaderBytes = 64 * 1024;

struct HttpClientRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute http:// or https:// URL
  HttpHeaders headers;
  // Without a body nothing is sent after the headers; the client adds no Content-Type of its
  // own.
  std::optional<std::string> body;
};

struct HttpClientResponse {
  int status = 0;
  std::string status_text;  // code and reason phrase, "502 Bad Gateway"
  HttpHeaders headers;
  std::string body;  // at most the cap given to Do
};

class HttpClient {
 public:
  struct Options {
    // Connection, request, answer headers and body together; zero means no limit of ours (on
    // Windows, WinHTTP's default per-step limits then still apply).
    std::chrono::milliseconds timeout{0};
    // Connects to the URL's host itself, whatever proxy the environment or the system names:
    // for the loopback control URL, whose requests carry a secret no proxy may see.
    bool no_proxy = false;
  };

  HttpClient();
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpClientResponse> Do(const Context& ctx, const HttpClientRequest& request,
                                size_t body_cap);
  // Closes the connections kept open between exchanges, so the next exchange connects anew.
  // After this computer's addresses changed, a kept connection may stand on an address that is
  // gone, and an exchange on it would wait out its whole time limit. Not while Do runs.
  void CloseIdle();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// `Post "url"`: the prefix of every error of an exchange (method in title case, URL quoted).
std::string HttpExchangeName(std::string_view method, std::string_view url);

// Whether an answer with this status and a Location header is followed: 301, 302, 303, 307
// and 308. Any other answer, with a Location or without, is the exchange's final answer.
bool IsFollowedRedirect(int status);

// Turns the request just answered by a followed redirect into the request sent next, the same
// on both back ends. 303 (to anything but a HEAD), and 301 or 302 to a POST, make it a GET
// without a body; otherwise the method stays. A hop to another origin (scheme, host or port,
// so https to http as well) carries neither the Authorization header nor a body, which are
// for the server they were given to; once dropped they stay dropped. Fails when the Location
// does not resolve to an http or https URL.
Result<void> FollowRedirect(HttpClientRequest& request, int status, std::string_view location);

}  // namespace qv
