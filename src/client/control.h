// The local control endpoint: a running agent serves its status and accepts a shutdown over
// HTTP on 127.0.0.1, and publishes where in control.json beside the state file. `status` and
// `down` find it there.
//
// Every request must carry "Authorization: Bearer <secret>", where the secret is a random
// per-run value that only the owner-only control file holds. Without it any local process, or
// a web page the user opens (browsers send plain-text POSTs to 127.0.0.1), could stop the
// tunnel or read its status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/http_server.h"
#include "base/json.h"

namespace qv::client {

// One peer in the status record.
struct PeerStatus {
  std::string hostname;
  std::string address;
  std::string path;      // "direct" or "relay"
  std::string endpoint;  // the direct address while Path is "direct"; empty otherwise

  friend bool operator==(const PeerStatus&, const PeerStatus&) = default;
};

// The record the agent keeps, the endpoint serves and `status` prints.
struct Status {
  bool running = false;
  std::string hostname;
  std::string address;
  std::string cidr;
  std::string relay;
  std::string public_endpoint;
  std::vector<PeerStatus> peers;  // empty is written as null

  friend bool operator==(const Status&, const Status&) = default;
};

void BindJson(JsonFields& f, PeerStatus& p);
void BindJson(JsonFields& f, Status& s);
// Compact JSON followed by one line feed; "public" and a peer's "endpoint" are left out when
// empty, and an empty peer list is null.
std::string EncodeStatus(const Status& s);

// The control file's record.
struct ControlFile {
  int64_t pid = 0;
  std::string url;
  std::string secret;  // absent in files of agents that predate the secret
};
void BindJson(JsonFields& f, ControlFile& c);

// The control file of a state file: control.json in the same folder.
std::string ControlPath(const std::string& config_path);
// Writes {"pid":..,"url":..,"secret":..} and a line feed in place, owner-only.
Result<void> WriteControl(const std::string& config_path, const std::string& url,
                          const std::string& secret);
// Reads and decodes the control file. A read error (a missing file too) is returned as is.
Result<ControlFile> ReadControl(const std::string& config_path);
// Deletes the control file; a failure, a missing file included, is ignored.
void RemoveControl(const std::string& config_path);

// Where a running agent listens and the secret it wants to see.
struct ControlURL {
  std::string url;
  std::string secret;
};
// The control file's URL and secret; "empty control url" when the URL is missing.
Result<ControlURL> ReadControlURL(const std::string& config_path);
// The front end's name for removeControl.
void ForgetControl(const std::string& config_path);

// The routes of the control endpoint, independent of the agent behind them.
struct ControlHandlers {
  std::function<Status()> status;
  std::function<void()> stop;  // called on a task of its own, never on the connection's
  std::function<void(const std::string&)> log;
};

// A running control endpoint:
//   GET or HEAD /status  200, the status record as JSON
//   POST /shutdown       200 "stopping", then stop() on a task of its own
//   another method       405;  another path  404;  no or a wrong secret  403
class ControlServer {
 public:
  // Listens on 127.0.0.1 with a system-chosen port, makes the run's secret, writes the control
  // file for config_path and serves. On failure it logs "local control: %v" and gives nothing.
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
  void JoinStoppers();

  const ControlHandlers handlers_;
  std::string url_;
  std::string secret_;  // 256 random bits, hex; never logged
  std::unique_ptr<HttpServer> server_;

  std::mutex mu_;
  std::vector<std::thread> stoppers_;  // guarded by mu_; tasks the shutdown route started
};

// This process's id, as the control file records it.
int64_t CurrentProcessID();

}  // namespace qv::client
