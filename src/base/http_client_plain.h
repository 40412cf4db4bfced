// Plain http:// exchanges over a TCP socket of our own, for the HTTP client's Linux back end.
// The coordinator on a LAN, the devserver and the loopback control endpoint speak plain HTTP;
// going to them through libcurl would load its whole TLS and authentication stack into every
// client process for nothing. libcurl stays the client for https and for proxies.
//
// One request and its answer per call, redirects left to the caller. Answers may be framed by
// Content-Length, chunked or by the server closing the connection; HTTP/1.1 connections whose
// answer was read to its end are kept for later calls to the same host and port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/mutex.h"

namespace qv {

// The framing of one answer (its header block, and for a chunked body every chunk-size line
// with its extensions, every chunk's line end and the trailers) beyond this many bytes ends the
// exchange with an error. The header block alone stays within kMaxAnswerHeaderBytes.
inline constexpr size_t kMaxAnswerFramingBytes = kMaxAnswerHeaderBytes + 64 * 1024;

class PlainHttpTransport {
 public:
  PlainHttpTransport() = default;
  ~PlainHttpTransport();
  PlainHttpTransport(const PlainHttpTransport&) = delete;
  PlainHttpTransport& operator=(const PlainHttpTransport&) = delete;

  // Sends request (an http:// URL, already parsed into url) and reads the answer, its body up
  // to body_cap bytes. Ends with ctx's error when ctx ends and with ErrTimeLimit() at deadline
  // (time_point::max() for none). Errors are not yet named after the exchange.
  Result<HttpClientResponse> Once(const Context& ctx, const HttpClientRequest& request,
                                  const HttpUrl& url, size_t body_cap,
                                  std::chrono::steady_clock::time_point deadline);

  // Closes every kept connection.
  void CloseIdle();

 private:
  struct Idle {
    int fd;
    std::string host;
    uint16_t port;
  };
  // An open connection to host:port left by an earlier call, or -1.
  int TakeIdle(const std::string& host, uint16_t port);
  void PutIdle(int fd, const std::string& host, uint16_t port);

  static constexpr size_t kMaxIdle = 4;
  Mutex mu_;
  std::vector<Idle> idle_ GUARDED_BY(mu_);
};

}  // namespace qv
