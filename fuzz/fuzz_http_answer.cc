// The Linux HTTP client's own reading of an answer: a loopback server writes the input as its
// whole answer to one request and closes. The client must end every exchange (with an answer
// or an error, within its time limit), never hand out more body than its cap or a status it
// did not read as three digits, and leave no thread or descriptor behind: a crash, a hang, a
// sanitizer report or a wrong answer ends the run.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/http_client_plain.h"
#include "json_record.h"

namespace {

using qv::fuzz::Fault;

constexpr size_t kBodyCap = 4096;

class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) Fault("socket", std::to_string(errno));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(0x7f000001);
    socklen_t len = sizeof(at);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      Fault("listen", std::to_string(errno));
    }
    port_ = ntohs(at.sin_port);
  }
  int Fd() const { return fd_; }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Takes one connection, reads the request's head, writes the answer and closes.
void Serve(int listener, const uint8_t* data, size_t size) {
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) Fault("accept", std::to_string(errno));
  char buf[4096];
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  for (size_t off = 0; off < size;) {
    const ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  // Until the client is done, so that it reads everything before any reset.
  while (recv(fd, buf, sizeof(buf), 0) > 0) {
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Listener listener;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.Port()) + "/x";
  auto parsed = qv::ParseHttpUrl(url);
  if (!parsed) Fault("url", parsed.error().Text());
  qv::HttpClientRequest req{"GET", url, {}, std::nullopt};
  std::thread server(Serve, listener.Fd(), data, size);
  {
    qv::PlainHttpTransport transport;
    auto got = transport.Once(qv::Context::Background(), req, *parsed, kBodyCap,
                              std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (got) {
      if (got->status < 100 || got->status > 999) Fault("status", std::to_string(got->status));
      if (got->body.size() > kBodyCap) Fault("body cap", std::to_string(got->body.size()));
    } else if (got.error().Is(qv::ErrTimeLimit())) {
      // The server closed after its answer: nothing may leave the client waiting.
      Fault("time limit", got.error().Text());
    }
  }
  server.join();
  return 0;
}
