#include "testutil/recording_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qv::testutil {

RecordingServer::RecordingServer(HttpHandler handler) : handler_(std::move(handler)) {
  auto s = HttpServer::Start(Ipv4AddrPort{Ipv4{{127, 0, 0, 1}}, 0},
                             [this](const HttpRequest& r) { return Handle(r); });
  if (!s) {
    ADD_FAILURE() << "start test server: " << s.error().Text();
    std::abort();
  }
  server_ = std::move(*s);
}

void RecordingServer::SetHandler(HttpHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void RecordingServer::Reply(int status, std::string body) {
  SetHandler([status, body = std::move(body)](const HttpRequest&) {
    HttpResponse r{status, {}, body};
    if (!body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    return r;
  });
}

std::vector<HttpRequest> RecordingServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

HttpRequest RecordingServer::Last() const {
  std::lock_guard lock(mu_);
  if (requests_.empty()) {
    ADD_FAILURE() << "no request reached the test server";
    return {};
  }
  return requests_.back();
}

HttpResponse RecordingServer::Handle(const HttpRequest& r) {
  HttpHandler h;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
    h = handler_;
  }
  if (!h) return HttpResponse{200, {}, ""};
  return h(r);
}

StallingServer::StallingServer() {
  auto s = HttpServer::Start(Ipv4AddrPort{Ipv4{{127, 0, 0, 1}}, 0}, [this](const HttpRequest& r) {
    entered_ = true;
    client_left_ = r.ctx.WaitFor(std::chrono::seconds(30));
    return HttpResponse{200, {}, "too late"};
  });
  if (!s) {
    ADD_FAILURE() << "start test server: " << s.error().Text();
    std::abort();
  }
  server_ = std::move(*s);
}

bool StallingServer::WaitClientLeft() const {
  auto start = std::chrono::steady_clock::now();
  while (!client_left_ && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return client_left_;
}

}  // namespace qv::testutil
