// The Linux HTTP client's own reading of an answer: a loopback server writes the input as its
// whole answer to one request and closes. The client must end every exchange (with an answer
// or an error, within its time limit), never hand out more body than its cap or a status it
// did not read as three digits, and leave no thread or descriptor behind: a crash, a hang, a
// sanitizer report or a wrong answer ends the run.
//
// An input that starts with the byte kChunkedMode is not sent as it is: it describes a chunked
// answer with chunk extensions and trailers (see BuildChunked), which the server writes in
// pieces of a size the input picks. The target knows that answer's body, so a well-framed one
// of modest size must come back with exactly that body.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client_plain.h"
#include "json_record.h"

namespace {

using qv::fuzz::Fault;

constexpr size_t kBodyCap = 4096;

constexpr uint8_t kChunkedMode = 0x01;
// Large enough to run past the framing cap; the server then writes it whole.
constexpr size_t kMaxBuilt = 512 * 1024;
constexpr size_t kPieces[] = {0, 1, 2, 3, 7, 64, 1000, 4096};  // 0: all at once

struct Built {
  std::string answer;
  std::string body;  // what the chunks carry
  size_t piece = 0;  // the server's write size
  // Every chunk-size line within the client's line limit and all framing far inside its
  // budget: the exchange must succeed.
  bool well_framed = true;
};

// The input after the mode byte: a flags byte (bits 0-2 pick the write size, bit 3 upper-case
// hex digits, bit 4 a leading zero on every size), a repeat count (the chunks are sent that
// many times plus one), then fields split at zero bytes: chunk data and its extension in
// turn, the last field being the trailer block. Line feeds in an extension become spaces (one
// would end the chunk-size line); the trailer block goes out as it is, ended by an empty line.
Built BuildChunked(std::string_view in) {
  Built b;
  const uint8_t flags = in.empty() ? 0 : static_cast<uint8_t>(in[0]);
  const size_t reps = in.size() < 2 ? 1 : static_cast<uint8_t>(in[1]) + size_t{1};
  in.remove_prefix(std::min<size_t>(in.size(), 2));
  b.piece = kPieces[flags & 7];
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t zero = in.find('\0');
    fields.push_back(in.substr(0, zero));
    if (zero == std::string_view::npos) break;
    in.remove_prefix(zero + 1);
  }
  const std::string_view trailers = fields.back();
  fields.pop_back();

  b.answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  size_t framing = b.answer.size();
  for (size_t r = 0; r < reps && b.answer.size() < kMaxBuilt; ++r) {
    for (size_t i = 0; i < fields.size(); i += 2) {
      const std::string_view data = fields[i];
      if (data.empty()) continue;  // a zero size would end the body
      char hex[24];
      std::snprintf(hex, sizeof hex, (flags & 8) != 0 ? "%zX" : "%zx", data.size());
      std::string line = (flags & 16) != 0 ? "0" : "";
      line += hex;
      if (i + 1 < fields.size() && !fields[i + 1].empty()) {
        std::string ext(fields[i + 1]);
        std::replace(ext.begin(), ext.end(), '\n', ' ');
        line += ";" + ext;
      }
      line += "\r\n";
      if (line.size() > 4096) b.well_framed = false;
      framing += line.size() + 2;
      b.answer += line;
      b.answer += data;
      b.answer += "\r\n";
      b.body += data;
    }
  }
  b.answer += "0\r\n";
  b.answer += trailers;
  if (!trailers.empty() && !trailers.ends_with('\n')) b.answer += "\r\n";
  b.answer += "\r\n";
  framing += 3 + trailers.size() + 4;
  if (framing > 64 * 1024) b.well_framed = false;
  // Small writes of a large answer would only make the run slow.
  if (b.answer.size() > 64 * 1024) b.piece = 0;
  return b;
}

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

// Takes one connection, reads the request's head, writes the answer (in pieces of piece
// bytes, or at once for 0) and closes.
void Serve(int listener, const uint8_t* data, size_t size, size_t piece) {
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) Fault("accept", std::to_string(errno));
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[4096];
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  for (size_t off = 0; off < size;) {
    const size_t step = piece == 0 ? size - off : std::min(piece, size - off);
    const ssize_t n = send(fd, data + off, step, MSG_NOSIGNAL);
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
  std::optional<Built> built;
  if (size > 0 && data[0] == kChunkedMode) {
    built = BuildChunked({reinterpret_cast<const char*>(data) + 1, size - 1});
    data = reinterpret_cast<const uint8_t*>(built->answer.data());
    size = built->answer.size();
  }
  std::thread server(Serve, listener.Fd(), data, size, built ? built->piece : 0);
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
    if (built && built->well_framed) {
      if (!got) Fault("well-framed chunked answer refused", got.error().Text());
      if (got->status != 200) Fault("chunked status", std::to_string(got->status));
      if (got->body != built->body.substr(0, kBodyCap)) Fault("chunked body", got->body);
    }
  }
  server.join();
  return 0;
}
