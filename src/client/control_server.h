// The local control endpoint: a running agent serves its status and accepts a shutdown over
// HTTP on 127.0.0.1, and publishes where in the control file. `status` and `down` find it
// there.
//
// Every request must carry "Authorization: Bearer <secret>", where the secret is a random
// per-run value that only the owner-only control file holds. Without it any local process, or
// a web page the user opens (browsers send plain-text POSTs to 127.0.0.1), could stop the
// tunnel or read its status.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "base/mutex.h"
#include "client/status.h"

namespace qv::client {

// The endpoint's limits: its routes take no body, so a few KiB is already generous (larger
// ones get 413), and a few dozen connections are far more than `status` and `down` ever need.
inline constexpr size_t kControlMaxBody = 4 * 1024;
inline constexpr size_t kControlMaxConnections = 32;

// The routes of the control endpoint, independent of the agent behind them.
struct ControlHandlers {
  std::function<Status()> status;
  std::function<void()> stop;  // called on a task of its own, never on the connection's
  std::function<void(const std::string&)> log;
};

// A running control endpoint:
//   GET or HEAD /status  200, the status record as JSON
//   POST /shutdown       200 "stopping", then stop() on a task of its own
//   another method       405;  another path  404;  no or a wrong secret  403 (both answered
//                        from the headers, before any body is read)
// Every answer on /status and /shutdown to a request with a challenge carries its proof
// (control_proof.h), whether or not the request carried the secret.
class ControlServer {
 public:
  // Listens on 127.0.0.1 with a system-chosen port, makes the run's secret, writes the control
  // file for config_path and serves. On failure it logs "local control: <error>" and gives nothing.
  static std::unique_ptr<ControlServer> Start(const std::string& config_path,
                                              ControlHandlers handlers,
                                              std::chrono::milliseconds header_limit);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::string& Url() const { return url_; }

  // Refuses new connections at once, closes idle ones and waits up to grace for requests in
  // progress; those still busy then are left to the destructor. Call once.
  void Shutdown(std::chrono::milliseconds grace);

 private:
  explicit ControlServer(ControlHandlers handlers) : handlers_(std::move(handlers)) {}
  HttpResponse Handle(const HttpRequest& req);
  HttpResponse Route(const HttpRequest& req);
  // The server's look at the headers: a refusal, with its proof, or nothing.
  std::optional<HttpResponse> CheckHead(const HttpRequest& req) const;
  // 404 for another path, 403 without the secret, or nothing: what the headers alone decide.
  std::optional<HttpResponse> Refusal(const HttpRequest& req) const;
  // r with the proof of the request's challenge, when it has one and r is on a route of ours.
  HttpResponse WithProof(const HttpRequest& req, HttpResponse r) const;
  void JoinStoppers();

  const ControlHandlers handlers_;
  std::string url_;
  std::string secret_;  // 256 random bits, hex; never logged
  std::unique_ptr<HttpServer> server_;

  Mutex mu_;
  std::vector<std::thread> stoppers_ GUARDED_BY(mu_);  // tasks the shutdown route started
};

}  // namespace qv::client
