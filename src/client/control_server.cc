#include "client/control_server.h"

#include <array>
#include <utility>

#include "base/compare.h"
#include "base/encoding.h"
#include "base/rand.h"
#include "client/control_file.h"
#include "client/control_proof.h"
#include "client/control_routes.h"

namespace qv::client {

namespace {

HttpResponse TextReply(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace

std::unique_ptr<ControlServer> ControlServer::Start(const std::string& config_path,
                                                    ControlHandlers handlers,
                                                    std::chrono::milliseconds header_limit) {
  std::unique_ptr<ControlServer> cs(new ControlServer(std::move(handlers)));
  const auto& log = cs->handlers_.log;
  std::array<uint8_t, 32> secret{};
  if (auto r = RandomFill(secret); !r) {
    log("local control: " + r.error().Text());
    return nullptr;
  }
  cs->secret_ = HexEncode(secret);

  ControlServer* self = cs.get();
  HttpServer::Options o;
  // The routes take no body and answer at once: the whole request is its headers, one
  // connection needs no more than the header limit, and a few workers are plenty.
  o.header_timeout = header_limit;
  o.request_timeout = header_limit;
  o.idle_timeout = header_limit;
  o.max_body_bytes = kControlMaxBody;
  o.max_connections = kControlMaxConnections;
  o.workers = 2;
  // Refused requests are answered before a byte of their body is read.
  o.check_head = [self](const HttpRequest& req) { return self->CheckHead(req); };
  o.on_error = [log](const Error& e) { log("control: " + e.Text()); };
  auto server = HttpServer::Start(
      Ipv4AddrPort{Ipv4{{127, 0, 0, 1}}, 0},
      [self](const HttpRequest& req) { return self->Handle(req); }, o);
  if (!server) {
    log("local control: " + server.error().Text());
    return nullptr;
  }
  cs->server_ = std::move(*server);
  cs->url_ = cs->server_->Url();
  if (auto r = WriteControl(config_path, cs->url_, cs->secret_); !r) {
    cs->server_.reset();
    log("local control: " + r.error().Text());
    return nullptr;
  }
  return cs;
}

ControlServer::~ControlServer() {
  server_.reset();
  JoinStoppers();
}

void ControlServer::JoinStoppers() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    threads.swap(stoppers_);
  }
  for (auto& t : threads) t.join();
}

void ControlServer::Shutdown(std::chrono::milliseconds grace) {
  if (server_) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), grace);
    (void)server_->Shutdown(ctx);  // a passed deadline is no error for the agent
    cancel();
  }
  JoinStoppers();
}

HttpResponse ControlServer::WithProof(const HttpRequest& req, HttpResponse r) const {
  // Proven before the secret is checked: status and down ask without the secret first, so that
  // a process that took over a stale port never sees it.
  if (r.status != 404) {
    if (auto ch = FindHeader(req.headers, kChallengeHeader)) {
      if (auto proof = ProveChallenge(secret_, *ch)) {
        r.headers.push_back({std::string(kProofHeader), std::move(*proof)});
      }
    }
  }
  return r;
}

std::optional<HttpResponse> ControlServer::CheckHead(const HttpRequest& req) const {
  auto refused = Refusal(req);
  if (!refused) return std::nullopt;
  return WithProof(req, std::move(*refused));
}

std::optional<HttpResponse> ControlServer::Refusal(const HttpRequest& req) const {
  const std::string_view path = req.Path();
  if (path != kStatusRoute && path != kShutdownRoute) return TextReply(404, "404 page not found\n");
  auto auth = FindHeader(req.headers, "Authorization");
  if (!auth || !SameSecret(*auth, "Bearer " + secret_)) {
    return TextReply(403, "forbidden\n");
  }
  return std::nullopt;
}

HttpResponse ControlServer::Handle(const HttpRequest& req) { return WithProof(req, Route(req)); }

HttpResponse ControlServer::Route(const HttpRequest& req) {
  if (auto refused = Refusal(req)) return std::move(*refused);
  const bool is_status = req.Path() == kStatusRoute;

  if (is_status) {
    if (req.method != "GET" && req.method != "HEAD") {
      return TextReply(405, "method not allowed\n");
    }
    HttpResponse r;
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = EncodeStatus(handlers_.status());
    return r;
  }
  if (req.method != "POST") return TextReply(405, "method not allowed\n");
  {
    // The agent's stop must not run on this connection's task: its shut-down waits for the
    // requests in progress, this one included.
    MutexLock lock(mu_);
    stoppers_.emplace_back(handlers_.stop);
  }
  return TextReply(200, "stopping\n");
}

}  // namespace qv::client
