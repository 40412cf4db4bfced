// An HTTP client over each platform's standard library (libcurl on Linux, WinHTTP on Windows).
//
// One exchange: the request goes out, redirects are followed (at most 10; an Authorization
// header is never carried to another scheme, host or port), and the final answer comes back
// with its body read up to a cap; bytes beyond the cap are neither read nor reported. The
// exchange ends early when its Context ends (the error Is() ErrCanceled() or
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
  };

  HttpClient();
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpClientResponse> Do(const Context& ctx, const HttpClientRequest& request,
                                size_t body_cap);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// `Post "url"`: the prefix of every error of an exchange (method in title case, URL quoted).
std::string HttpExchangeName(std::string_view method, std::string_view url);

}  // namespace qv
