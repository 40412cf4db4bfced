// A small HTTP/1.1 server on one IPv4 listener, for the agent's control endpoint, the dev
// coordinator and test fakes of the coordinator.
//
// Threads: one I/O thread (owned by the server) accepts connections and does all reading and
// writing; handlers run on a bounded pool of worker threads (started as needed, up to
// Options::workers), so a flood of requests costs a queue entry each, never a thread each. A
// slow handler holds up one worker; requests beyond the busy workers wait in the queue. The
// destructor joins them all: it cancels every request's context, waits for running handlers to
// return, then stops the workers and the I/O thread. A handler must therefore return once its
// request's context ends.
//
// Limits, so that no client can hold more than a bounded share of the server:
// - at most max_connections open connections. When a new one arrives at the cap, the
//   connection that has waited longest without a request under way (idle, or still sending its
//   request) is closed to make room; when every connection has a request being answered, the
//   new one is refused (closed at once). A crowd of silent connections therefore cannot lock
//   out a client that sends its request promptly.
// - the request headers must be complete within header_timeout of the request's start
//   (accepting the connection for its first request, the first byte for later ones on a
//   kept-alive connection), and the whole request, body included, within request_timeout;
// - a kept-alive connection may wait idle for its next request for idle_timeout;
// - writing an answer may take write_timeout;
// - bodies and headers larger than the configured sizes are refused with 413 and 431.
// A connection that breaks a time limit is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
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
// Looks at a request whose headers are in but whose body has not been read (HttpRequest::body is
// empty, ctx is Background). An answer it gives is sent at once in place of the handler's: the
// body is never read and the connection is closed after the answer.
using HttpHeadCheck = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

class HttpServer {
 public:
  struct Options {
    std::chrono::milliseconds header_timeout{5000};
    std::chrono::milliseconds request_timeout{10000};  // headers and body
    std::chrono::milliseconds idle_timeout{30000};
    std::chrono::milliseconds write_timeout{10000};
    size_t max_connections = 128;
    size_t workers = 4;
    size_t max_header_bytes = 64 * 1024;
    size_t max_body_bytes = 64 * 1024;
    // Runs on the I/O thread before a body is read (see HttpHeadCheck); must not block.
    HttpHeadCheck check_head;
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
