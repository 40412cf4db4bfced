// Every wait of an exchange polls its socket together with an eventfd that the Context's end
// signals, so cancellation wakes it at once; the client's time limit is the poll's timeout.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/http_client_plain.h"
#include "base/mutex.h"
#include "base/strings.h"

namespace qv {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A chunk-size line or a header line longer than this is not HTTP a server of ours sends.
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kReadSize = 16 * 1024;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Error Errno(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

// The waits of one exchange: they end at its deadline or when its Context ends.
class Waiter {
 public:
  Waiter(const Context& ctx, SteadyClock::time_point deadline, int wake_fd)
      : ctx_(ctx), deadline_(deadline), wake_fd_(wake_fd) {}

  // Until fd has one of events (or an error or hang-up, which the next call on it reports).
  Result<void> Wait(int fd, short events) const {
    for (;;) {
      int timeout_ms = -1;
      if (deadline_ != SteadyClock::time_point::max()) {
        auto left = deadline_ - SteadyClock::now();
        if (left <= SteadyClock::duration::zero()) return Fail(ErrTimeLimit());
        // Rounded up, so the poll does not wake just before the deadline and spin.
        timeout_ms = static_cast<int>(
            std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(),
                              std::numeric_limits<int>::max()));
      }
      pollfd fds[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errno("poll", errno));
      }
      if (fds[1].revents != 0) {
        auto err = ctx_.Err();
        return Fail(err ? *err : ErrCanceled());
      }
      if (fds[0].revents != 0) return Ok();
    }
  }

 private:
  const Context& ctx_;
  SteadyClock::time_point deadline_;
  int wake_fd_;
};

// A name lookup on a thread of its own, so that a slow resolver does not hold the exchange
// past its deadline or its cancellation; an abandoned lookup finishes and frees itself.
struct Lookup {
  Fd done;  // an eventfd, signalled once the lookup finished
  Mutex mu;
  int rc GUARDED_BY(mu) = 0;
  addrinfo* result GUARDED_BY(mu) = nullptr;
  ~Lookup() {
    if (result != nullptr) ::freeaddrinfo(result);
  }
};

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoDeleter>;

Result<AddrInfo> Resolve(const Waiter& waiter, const HttpUrl& url) {
  const std::string port = std::to_string(url.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // An address literal needs no lookup (and no thread).
  if (::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &res) == 0) return AddrInfo(res);

  auto lookup = std::make_shared<Lookup>();
  lookup->done = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (lookup->done.Get() < 0) return Fail(Errno("eventfd", errno));
  // No AI_ADDRCONFIG: in a namespace with loopback alone it would hide localhost's addresses.
  hints.ai_flags = AI_NUMERICSERV;
  try {
    std::thread([lookup, host = url.host, port, hints] {
      addrinfo* found = nullptr;
      int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      MutexLock lock(lookup->mu);
      lookup->rc = rc;
      lookup->result = found;
      uint64_t one = 1;
      (void)!::write(lookup->done.Get(), &one, sizeof one);
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(Error(std::string("start name lookup: ") + e.what()));
  }
  if (auto w = waiter.Wait(lookup->done.Get(), POLLIN); !w) return Fail(w.error());
  MutexLock lock(lookup->mu);
  if (lookup->rc != 0) {
    return Fail(
        Error("could not resolve host " + Quote(url.host) + ": " + ::gai_strerror(lookup->rc)));
  }
  return AddrInfo(std::exchange(lookup->result, nullptr));
}

Result<Fd> Connect(const Waiter& waiter, const HttpUrl& url) {
  auto addrs = Resolve(waiter, url);
  if (!addrs) return Fail(addrs.error());
  int last_err = ECONNREFUSED;
  for (addrinfo* a = addrs->get(); a != nullptr; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (fd.Get() < 0) {
      last_err = errno;
      continue;
    }
    int err = 0;
    if (::connect(fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        if (auto w = waiter.Wait(fd.Get(), POLLOUT); !w) return Fail(w.error());
        socklen_t len = sizeof err;
        if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err != 0) {
      last_err = err;
      continue;
    }
    int one = 1;
    (void)::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  // Only a refusal says that nothing listens there; EADDRNOTAVAIL (every local port taken)
  // and the rest say nothing about the server.
  return Fail(
      Error::WithCause("connect to " + url.host + " port " + std::to_string(url.port) + ": " +
                           std::strerror(last_err),
                       last_err == ECONNREFUSED ? ErrConnectionRefused() : ErrCannotConnect()));
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      return false;
    }
  }
  return true;
}

Result<std::string> RequestHead(const HttpClientRequest& request, const HttpUrl& url) {
  if (!IsToken(request.method)) return Fail(Error("invalid method " + Quote(request.method)));
  std::string head = request.method + " " + url.path + " HTTP/1.1\r\n";
  const bool sends_body = request.body.has_value() || request.method == "POST";
  if (!FindHeader(request.headers, "Host")) {
    head += "Host: ";
    head += url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (url.port != 80) head += ":" + std::to_string(url.port);
    head += "\r\n";
  }
  for (const HttpHeader& h : request.headers) {
    if (!IsToken(h.name)) return Fail(Error("invalid header name " + Quote(h.name)));
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(Error("invalid value of header " + Quote(h.name)));
    }
    // The body's length is ours to state.
    if (sends_body && EqualFoldAscii(h.name, "Content-Length")) continue;
    head += h.name + ": " + h.value + "\r\n";
  }
  if (sends_body) {
    head += "Content-Length: " + std::to_string(request.body ? request.body->size() : 0) + "\r\n";
  }
  head += "\r\n";
  return head;
}

// Reads one answer from a connection: buffered input, header and body framing.
class AnswerReader {
 public:
  AnswerReader(const Waiter& waiter, int fd) : waiter_(waiter), fd_(fd) {}

  bool GotAny() const { return got_any_; }
  // Bytes received beyond the answer (a server must not send any before the next request).
  bool HasExtra() const { return pos_ < in_.size(); }

  // Reads more input; false at the end of the stream. What was consumed goes first, so the
  // buffer never holds more than the unfinished line (bounded by its caller) and one read.
  Result<bool> Fill() {
    if (pos_ > 0) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
    for (;;) {
      if (auto w = waiter_.Wait(fd_, POLLIN); !w) return Fail(w.error());
      char buf[kReadSize];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return Fail(Errno("receive", errno));
      }
      if (n == 0) return false;
      got_any_ = true;
      in_.append(buf, static_cast<size_t>(n));
      return true;
    }
  }

  // One line without its line end; limit bounds its length. Fails at the end of the stream.
  Result<std::string> Line(size_t limit, std::string_view too_long) {
    for (;;) {
      size_t nl = in_.find('\n', pos_);
      if (nl != std::string::npos && nl - pos_ + 1 <= limit) {
        std::string line = in_.substr(pos_, nl - pos_);
        line_bytes_ = nl + 1 - pos_;
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (in_.size() - pos_ >= limit) return Fail(Error(std::string(too_long)));
      auto more = Fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(Error("connection closed before the answer's end"));
    }
  }
  // The length of the last line Line returned, its line end included.
  size_t LineBytes() const { return line_bytes_; }

  // Up to n bytes of the body into out, at most room of them kept. Returns false when the
  // stream ended first and until_close allows that.
  Result<bool> Body(size_t n, std::string& out, size_t& room, bool until_close) {
    while (n > 0) {
      if (pos_ == in_.size()) {
        auto more = Fill();
        if (!more) return Fail(more.error());
        if (!*more) {
          if (until_close) return false;
          return Fail(Error("connection closed before the answer's end"));
        }
      }
      size_t take = std::min(n, in_.size() - pos_);
      size_t keep = std::min(take, room);
      out.append(in_, pos_, keep);
      room -= keep;
      pos_ += take;
      n -= take;
    }
    return true;
  }

 private:
  const Waiter& waiter_;
  int fd_;
  std::string in_;
  size_t pos_ = 0;
  size_t line_bytes_ = 0;
  bool got_any_ = false;
};

struct Answer {
  HttpClientResponse response;
  bool reusable = false;
};

bool HasToken(const HttpHeaders& headers, std::string_view name, std::string_view token) {
  for (const HttpHeader& h : headers) {
    if (!EqualFoldAscii(h.name, name)) continue;
    std::string_view v = h.value;
    while (!v.empty()) {
      size_t comma = v.find(',');
      if (EqualFoldAscii(TrimSpace(v.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

Result<Answer> ReadAnswer(AnswerReader& in, const HttpClientRequest& request, size_t body_cap) {
  const std::string capped =
      "answer headers exceed " + std::to_string(kMaxAnswerHeaderBytes) + " bytes";
  Answer a;
  HttpClientResponse& r = a.response;
  bool http11 = false;
  size_t header_bytes = 0;  // interim answers' included
  // Status line and headers, skipping interim (1xx) answers.
  for (;;) {
    auto status_line = in.Line(kMaxAnswerHeaderBytes - header_bytes, capped);
    if (!status_line) return Fail(status_line.error());
    header_bytes += in.LineBytes();
    std::string_view line = *status_line;
    if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') {
      return Fail(Error("malformed answer status line " + Quote(line.substr(0, 64))));
    }
    http11 = line[7] != '0';
    auto code = ParseDecimal<int>(line.substr(9, 3), 999);
    if (!code || *code < 100 || (line.size() > 12 && line[12] != ' ')) {
      return Fail(Error("malformed answer status line " + Quote(line.substr(0, 64))));
    }
    r.status = *code;
    std::string_view reason = line.size() > 13 ? line.substr(13) : std::string_view();
    if (reason.empty()) reason = HttpStatusReason(r.status);
    r.status_text = std::to_string(r.status);
    if (!reason.empty()) r.status_text += " " + std::string(reason);
    r.headers.clear();
    for (;;) {
      auto header = in.Line(kMaxAnswerHeaderBytes - header_bytes, capped);
      if (!header) return Fail(header.error());
      header_bytes += in.LineBytes();
      if (header->empty()) break;
      size_t colon = header->find(':');
      if (colon == std::string::npos || colon == 0) {
        return Fail(Error("malformed answer header " + Quote(header->substr(0, 64))));
      }
      std::string_view value = TrimSpace(std::string_view(*header).substr(colon + 1));
      r.headers.push_back({header->substr(0, colon), std::string(value)});
    }
    if (r.status >= 200) break;
  }

  // The body's framing. Chunk-size lines, chunk ends and trailers share one budget with the
  // header block: tiny chunks behind long extensions would otherwise cost thousands of framing
  // bytes for each body byte, and the body cap alone would let that run to gigabytes.
  const std::string framing_capped =
      "answer framing exceeds " + std::to_string(kMaxAnswerFramingBytes) + " bytes";
  size_t framing = header_bytes;
  auto framing_line = [&](size_t line_limit, std::string_view too_long) -> Result<std::string> {
    const size_t left = kMaxAnswerFramingBytes - framing;
    auto line = left < line_limit ? in.Line(left, framing_capped) : in.Line(line_limit, too_long);
    if (line) framing += in.LineBytes();
    return line;
  };
  const bool no_body = request.method == "HEAD" || r.status == 204 || r.status == 304;
  size_t room = body_cap;
  bool complete = true;
  if (no_body) {
    // Nothing follows the headers.
  } else if (FindHeader(r.headers, "Transfer-Encoding")) {
    if (!HasToken(r.headers, "Transfer-Encoding", "chunked")) {
      // Any other coding: the body runs to the connection's end, of which no more than the
      // cap is read.
      auto b = in.Body(body_cap, r.body, room, true);
      if (!b) return Fail(b.error());
      return a;
    }
    for (;;) {
      auto size_line = framing_line(kMaxChunkLine, "answer chunk header too long");
      if (!size_line) return Fail(size_line.error());
      std::string_view hex =
          TrimSpace(std::string_view(*size_line).substr(0, size_line->find(';')));
      if (hex.empty() || hex.size() > 15) {
        return Fail(Error("malformed answer chunk size " + Quote(hex)));
      }
      size_t size = 0;
      for (char c : hex) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return Fail(Error("malformed answer chunk size " + Quote(hex)));
        size = size * 16 + static_cast<size_t>(d);
      }
      if (size == 0) break;
      if (size > room) {
        // Past the cap: what fits is kept, the rest (of any size) is never read, and the
        // connection goes.
        auto b = in.Body(room, r.body, room, false);
        if (!b) return Fail(b.error());
        complete = false;
        break;
      }
      auto b = in.Body(size, r.body, room, false);
      if (!b) return Fail(b.error());
      auto end = framing_line(2, "malformed answer chunk end");
      if (!end) return Fail(end.error());
      if (!end->empty()) return Fail(Error("malformed answer chunk end"));
    }
    if (complete) {
      // Trailers, which nothing here uses, up to the empty line.
      for (;;) {
        auto trailer = framing_line(kMaxAnswerFramingBytes, framing_capped);
        if (!trailer) return Fail(trailer.error());
        if (trailer->empty()) break;
      }
    }
  } else if (FindHeader(r.headers, "Content-Length")) {
    std::optional<uint64_t> length;
    for (const HttpHeader& h : r.headers) {
      if (!EqualFoldAscii(h.name, "Content-Length")) continue;
      auto v = ParseDecimal<uint64_t>(TrimSpace(h.value));
      if (!v || (length && *length != *v)) {
        return Fail(Error("invalid answer Content-Length " + Quote(h.value)));
      }
      length = v;
    }
    // Beyond the cap nothing is read: the rest could be of any size.
    uint64_t wanted = std::min<uint64_t>(*length, body_cap);
    auto b = in.Body(static_cast<size_t>(wanted), r.body, room, false);
    if (!b) return Fail(b.error());
    complete = wanted == *length;
  } else {
    auto b = in.Body(body_cap, r.body, room, true);
    if (!b) return Fail(b.error());
    return a;  // read to the end, or cut: either way the connection is done
  }
  a.reusable = complete && http11 && !HasToken(r.headers, "Connection", "close") && !in.HasExtra();
  return a;
}

Result<void> SendAll(const Waiter& waiter, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto w = waiter.Wait(fd, POLLOUT); !w) return Fail(w.error());
        continue;
      }
      return Fail(Errno("send", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

bool IsOurs(const Error& err, const Context& ctx) {
  if (err.Is(ErrTimeLimit())) return true;
  return ctx.Done();
}

}  // namespace

PlainHttpTransport::~PlainHttpTransport() {
  for (const Idle& i : idle_) ::close(i.fd);
}

void PlainHttpTransport::CloseIdle() {
  MutexLock lock(mu_);
  for (const Idle& i : idle_) ::close(i.fd);
  idle_.clear();
}

int PlainHttpTransport::TakeIdle(const std::string& host, uint16_t port) {
  MutexLock lock(mu_);
  for (size_t i = idle_.size(); i-- > 0;) {
    if (idle_[i].host != host || idle_[i].port != port) continue;
    int fd = idle_[i].fd;
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    // An idle connection that is readable was closed by the server (or holds bytes it must
    // not have sent): not one to send a request on.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) {
      ::close(fd);
      continue;
    }
    return fd;
  }
  return -1;
}

void PlainHttpTransport::PutIdle(int fd, const std::string& host, uint16_t port) {
  MutexLock lock(mu_);
  if (idle_.size() >= kMaxIdle) {
    ::close(idle_.front().fd);
    idle_.erase(idle_.begin());
  }
  idle_.push_back({fd, host, port});
}

Result<HttpClientResponse> PlainHttpTransport::Once(const Context& ctx,
                                                    const HttpClientRequest& request,
                                                    const HttpUrl& url, size_t body_cap,
                                                    SteadyClock::time_point deadline) {
  auto head = RequestHead(request, url);
  if (!head) return Fail(head.error());
  if (request.body) head->append(*request.body);

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.Get() < 0) return Fail(Errno("eventfd", errno));
  const int wake_fd = wake.Get();
  // Declared after wake: unregistered (and so never running) before wake is closed.
  auto reg = ctx.OnDone([wake_fd] {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  });
  Waiter waiter(ctx, deadline, wake_fd);

  // A kept connection may have been closed by the server since; an exchange that fails on one
  // before any byte of the answer came is sent again once on a new connection.
  for (int attempt = 0;; ++attempt) {
    Fd conn(attempt == 0 ? TakeIdle(url.host, url.port) : -1);
    const bool reused = conn.Get() >= 0;
    if (!reused) {
      auto c = Connect(waiter, url);
      if (!c) return Fail(c.error());
      conn = std::move(*c);
    }
    AnswerReader in(waiter, conn.Get());
    auto sent = SendAll(waiter, conn.Get(), *head);
    Result<Answer> answer = sent ? ReadAnswer(in, request, body_cap) : Fail(sent.error());
    if (!answer) {
      if (reused && !in.GotAny() && !IsOurs(answer.error(), ctx)) continue;
      return Fail(answer.error());
    }
    if (answer->reusable) PutIdle(conn.Release(), url.host, url.port);
    return std::move(answer->response);
  }
}

}  // namespace qv
