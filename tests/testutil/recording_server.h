// An HTTP server on loopback for tests that play a remote party (the coordinator, a control
// endpoint): it records every request and answers through a handler the test can swap.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http_server.h"

namespace qv::testutil {

class RecordingServer {
 public:
  // Without a handler every request gets 200 with an empty body.
  explicit RecordingServer(HttpHandler handler = nullptr);

  // Thread-safe; applies to the requests that arrive afterwards.
  void SetHandler(HttpHandler handler);
  // Answers every request with this status, body and (for a non-empty body) JSON type.
  void Reply(int status, std::string body);

  std::string Url() const { return server_->Url(); }
  HttpServer& Server() { return *server_; }

  std::vector<HttpRequest> Requests() const;
  // The latest request; fails the test when there is none.
  HttpRequest Last() const;

 private:
  HttpResponse Handle(const HttpRequest& r);

  mutable std::mutex mu_;
  HttpHandler handler_;                // guarded by mu_
  std::vector<HttpRequest> requests_;  // guarded by mu_
  std::unique_ptr<HttpServer> server_;
};

// A server whose every request stalls until its client gives up or the server is destroyed,
// for time-limit and cancellation tests.
class StallingServer {
 public:
  StallingServer();

  std::string Url() const { return server_->Url(); }
  // True once a request has reached the handler.
  bool Entered() const { return entered_.load(); }
  // Waits up to 5 s for the client of a stalled request to close its connection; true if it did.
  bool WaitClientLeft() const;

 private:
  std::atomic<bool> entered_{false};
  std::atomic<bool> client_left_{false};
  std::unique_ptr<HttpServer> server_;
};

}  // namespace qv::testutil
