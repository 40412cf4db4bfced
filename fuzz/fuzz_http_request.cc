// The HTTP server's handling of what a client sends: the input is written on one loopback
// connection to a running server, whose handler reads every part of each request it is given;
// then the client stops sending and reads until the server closes. The server must answer what
// it can parse, refuse the rest, and close the connection once the client has stopped: a crash,
// a sanitizer report or a connection left open ends the run.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/http_server.h"
#include "json_record.h"

namespace {

using qv::fuzz::Fault;

qv::HttpResponse Handle(const qv::HttpRequest& req) {
  std::string body = req.method + " " + std::string(req.Path()) + "?" + std::string(req.Query());
  body += " node=" + std::string(req.QueryValue("node"));
  for (const auto& h : req.headers) body += "\n" + h.name + ": " + h.value;
  body += "\n" + std::to_string(req.body.size());
  return {200, {{"X-Echo", req.target}}, body};
}

class Server {
 public:
  Server() {
    qv::HttpServer::Options o;
    o.header_timeout = std::chrono::seconds(5);
    o.max_header_bytes = 2048;
    o.max_body_bytes = 1024;
    auto s = qv::HttpServer::Start(qv::Ipv4AddrPort{qv::Ipv4::FromU32(0x7f000001), 0}, Handle, o);
    if (!s) Fault("start", s.error().Text());
    server_ = std::move(*s);
  }

  void Exchange(const uint8_t* data, size_t size) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) Fault("socket", std::to_string(errno));
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_->Addr().port);
    to.sin_addr.s_addr = htonl(0x7f000001);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
      Fault("connect", std::to_string(errno));
    }
    // The server may refuse and close before it has read everything: a failed write is fine.
    for (size_t off = 0; off < size;) {
      const ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) break;
        close(fd);
        Fault("the server left the connection open", std::to_string(errno));
      }
      answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) Fault("answer is no HTTP", answer);
  }

 private:
  std::unique_ptr<qv::HttpServer> server_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server& server = *new Server;  // one server for the whole run; never destroyed
  server.Exchange(data, size);
  return 0;
}
