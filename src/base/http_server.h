// A small HTTP/1.1 server on one IPv4 listener, for the agent's control endpoint, the dev
// coordinator and test fakes of the coordinator.
//
// Threads: one I/O thread (owned by the server) accepts connections and does all reading and
// writing; each request's handler runs on a thread of its own, so a slow handler holds up only
// its own connection. The destructor joins them all: it cancels every request's context, waits
// for running handlers to return, then stops the I/O thread. A handler must therefore return
// once its request's context ends.
//
// Limits: the request headers must be complete within header_timeout of the request's start
// (accepting the connection for its first request, the first byte for later ones on a kept-alive
// connection); otherwise the connection is closed. No other time limit applies: not to bodies,
// answers or idle connections. Bodies and headers larger than the configured sizes are refused
// with 413 and 431.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/ipv4.h"

namespace qv {

struct HttpRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path and query, e.g. "/v1/netmap?node=ab"
  HttpHeaders headers;
  std::string body;
  Ipv4AddrPort remote;
  // Ends when the client goes away while the handler runs, or when the server is destroyed.
  Context ctx = Context::Background();

  std::string_view Path() const;   // target up to '?'
  std::string_view Query() const;  // after '?', or ""
  // The value of the first parameter named key in the query, undecoded; "" when absent.
  std::string_view QueryValue(std::string_view key) const;
};

struct HttpResponse {
  int status = 200;
  // Without a Content-Type, a non-empty body is labelled "text/plain; charset=utf-8".
  // Content-Length is always set by the server.
  HttpHeaders headers;
  std::string body;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  struct Options {
    std::chrono::milliseconds header_timeout{5000};
    size_t max_header_bytes = 64 * 1024;
    size_t max_body_bytes = 1024 * 1024;
    // Errors that end accepting early (anything but the normal end after Shutdown). Called on
    // the I/O thread; must not block.
    std::function<void(const Error&)> on_error;
  };

  // Binds listen (port 0: the system chooses) and starts serving.
  static Result<std::unique_ptr<HttpServer>> Start(const Ipv4AddrPort& listen, HttpHandler handler,
                                                   Options options);
  static Result<std::unique_ptr<HttpServer>> Start(const Ipv4AddrPort& listen,
                                                   HttpHandler handler) {
    return Start(listen, std::move(handler), Options());
  }

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address and port, and "http://" followed by it.
  Ipv4AddrPort Addr() const;
  std::string Url() const;

  // Closes the listener at once (new connections are refused) and the idle connections, then
  // waits until the requests in progress have been answered (their connections close after the
  // answer) or ctx ends. Returns ctx's error if it ended first; the remaining connections are
  // then left to the destructor. Call it at most once, from any thread but a handler's.
  Result<void> Shutdown(const Context& ctx);

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv
