#include "base/http_server.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace qv {

// Socket options for the listener before it binds: on POSIX, reuse of a port that still has
// connections in TIME_WAIT; on Windows, exclusive use, so no other process can bind the same
// port over ours. Defined in http_server_posix.cc and http_server_windows.cc.
void PrepareListenSocket(intptr_t handle);

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 4096;

Error AsError(std::string_view what, const boost::system::error_code& ec) {
  return Error(std::string(what) + ": " + ec.message());
}

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

bool IsClientGone(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset;
}

std::string_view Sv(beast::string_view s) { return {s.data(), s.size()}; }

// Header text from a handler must not be able to start a new header line.
std::string CleanHeaderValue(std::string_view v) {
  std::string out(v);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != ':';
  });
}

}  // namespace

struct Conn;

struct HttpServer::Impl {
  Impl(HttpHandler h, Options o) : handler(std::move(h)), options(std::move(o)) {}

  void Accept();
  void OnAccept(const boost::system::error_code& ec, Tcp::socket socket);
  bool MakeRoom();
  void BeginShutdown(bool close_all);
  void RemoveConn(const std::shared_ptr<Conn>& c);
  void RunHandler(std::shared_ptr<Conn> c, HttpRequest req);
  void Work();

  const HttpHandler handler;
  const Options options;
  Ipv4AddrPort bound;

  // Declared first so it is destroyed last: every socket and timer below belongs to it.
  asio::io_context ioc;
  Tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;

  // Touched only on the I/O thread.
  std::set<std::shared_ptr<Conn>> conns;
  bool shutting_down = false;
  std::chrono::milliseconds retry_delay{0};

  struct Job {
    std::shared_ptr<Conn> conn;
    HttpRequest req;
  };

  // Shared with Shutdown, the destructor and the workers.
  Mutex mu;
  std::condition_variable cv;            // the state below changed
  std::condition_variable jobs_cv;       // a job was queued, or the workers must stop
  size_t open_conns GUARDED_BY(mu) = 0;  // conns.size() as other threads may see it
  bool listener_closed GUARDED_BY(mu) = false;
  bool all_closed GUARDED_BY(mu) = false;   // every connection closed for good
  int handlers_running GUARDED_BY(mu) = 0;  // queued or running
  std::deque<Job> jobs GUARDED_BY(mu);
  std::vector<std::thread> workers GUARDED_BY(mu);
  size_t idle_workers GUARDED_BY(mu) = 0;
  bool stop_workers GUARDED_BY(mu) = false;
};

// One accepted connection. Lives on the I/O thread; each pending operation holds a reference.
struct Conn : std::enable_shared_from_this<Conn> {
  enum class Phase { kIdle, kReading, kHandling, kWriting, kDraining, kClosed };

  Conn(HttpServer::Impl& s, Tcp::socket socket, Ipv4AddrPort from)
      : srv(s), stream(std::move(socket)), remote(from) {}

  void Start() {
    request_start = SteadyClock::now();
    since = request_start;
    WaitForRequest(true);
  }

  // True while no request of this connection is being answered (it waits for one, or has been
  // answered and lingers only to close politely): it may be closed to make room.
  bool Waiting() const {
    return phase == Phase::kIdle || phase == Phase::kReading || phase == Phase::kDraining;
  }

  // Waits, as an idle connection, for the first byte of the next request. The first request of
  // a connection has its header clock running while it waits; later ones wait for at most the
  // idle limit.
  void WaitForRequest(bool first) {
    phase = Phase::kIdle;
    if (srv.shutting_down) return Close();
    if (buf.size() > 0) {  // the client sent the next request already
      request_start = SteadyClock::now();
      return ReadHeader();
    }
    if (first) {
      stream.expires_at(request_start + srv.options.header_timeout);
    } else {
      since = SteadyClock::now();
      stream.expires_after(srv.options.idle_timeout);
    }
    stream.async_read_some(buf.prepare(kReadChunk),
                           [self = shared_from_this(), first](beast::error_code ec, size_t n) {
                             if (ec || self->phase == Phase::kClosed) return self->Close();
                             self->buf.commit(n);
                             if (!first) self->request_start = SteadyClock::now();
                             self->ReadHeader();
                           });
  }

  void ReadHeader() {
    phase = Phase::kReading;
    parser.emplace();
    parser->header_limit(static_cast<uint32_t>(srv.options.max_header_bytes));
    // The body's size is judged after the head check, which may refuse the request first.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_at(request_start +
                      std::min(srv.options.header_timeout, srv.options.request_timeout));
    http::async_read_header(
        stream, buf, *parser,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  // Answers a request that cannot be read with an error status and closes the connection;
  // anything else (time limit, the client going away) just closes it.
  void Refuse(const beast::error_code& ec) {
    if (phase == Phase::kClosed) return;
    int status = 0;
    if (ec == http::error::header_limit) {
      status = 431;
    } else if (ec == http::error::body_limit) {
      status = 413;
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      status = 400;
    }
    if (status == 0) return Close();
    AnswerEarly(HttpResponse{status, {}, std::string(HttpStatusReason(status)) + "\n"}, 11, false);
  }

  // Sends an answer to a request that was not (wholly) read, then closes the connection.
  void AnswerEarly(HttpResponse res, unsigned v, bool is_head) {
    keep_alive = false;
    unread = true;
    head = is_head;
    version = v;
    pending = std::move(res);
    Write();
  }

  HttpRequest HeadOf(const http::request<http::string_body>& msg) const {
    HttpRequest req;
    req.method = std::string(Sv(msg.method_string()));
    req.target = std::string(Sv(msg.target()));
    for (const auto& f : msg) {
      req.headers.push_back({std::string(Sv(f.name_string())), std::string(Sv(f.value()))});
    }
    req.remote = remote;
    return req;
  }

  void OnHeader(beast::error_code ec) {
    if (phase == Phase::kClosed) return;
    if (ec) return Refuse(ec);
    auto& msg = parser->get();
    if (srv.options.check_head) {
      std::optional<HttpResponse> early;
      try {
        early = srv.options.check_head(HeadOf(msg));
      } catch (const std::exception&) {
        early = HttpResponse{500, {}, "Internal Server Error\n"};
      }
      if (early) {
        return AnswerEarly(std::move(*early), msg.version(), msg.method() == http::verb::head);
      }
    }
    if (auto len = parser->content_length(); len && *len > srv.options.max_body_bytes) {
      return Refuse(http::error::body_limit);
    }
    parser->body_limit(srv.options.max_body_bytes);
    stream.expires_at(request_start + srv.options.request_timeout);
    if (!parser->is_done() && EqualFoldAscii(Sv(msg[http::field::expect]), "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                     msg.version());
      http::async_write(stream, *cont,
                        [self = shared_from_this(), cont](beast::error_code wec, size_t) {
                          if (wec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (phase == Phase::kClosed) return;
    if (parser->is_done()) return Dispatch();
    http::async_read(stream, buf, *parser,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (self->phase == Phase::kClosed) return;
                       if (ec) return self->Refuse(ec);
                       self->Dispatch();
                     });
  }

  void Dispatch() {
    phase = Phase::kHandling;
    stream.expires_never();  // the handler's time is its own; the hang-up watch must not expire
    auto& msg = parser->get();
    HttpRequest req = HeadOf(msg);
    req.body = std::move(msg.body());
    auto [ctx, cancel] = WithCancel(Context::Background());
    req.ctx = ctx;
    cancel_request = cancel;
    keep_alive = msg.keep_alive();
    version = msg.version();
    head = msg.method() == http::verb::head;
    parser.reset();
    srv.RunHandler(shared_from_this(), std::move(req));
    if (buf.size() == 0) WatchForHangUp();
  }

  // While the handler runs, a pending read notices a client that goes away, so the request's
  // context can tell the handler. Bytes that arrive instead (the next request) are kept.
  void WatchForHangUp() {
    watching = true;
    stream.async_read_some(
        buf.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, size_t n) {
          self->watching = false;
          if (!ec) {
            self->buf.commit(n);
          } else if (ec != asio::error::operation_aborted && self->cancel_request) {
            self->peer_gone = true;
            self->cancel_request();
          }
          if (self->pending) self->Write();
        });
  }

  void OnResponse(HttpResponse res) {
    if (phase == Phase::kClosed) return;
    pending = std::move(res);
    if (watching) {
      // The watch's completion writes the answer once its read is cancelled.
      beast::error_code ec;
      stream.socket().cancel(ec);
      return;
    }
    Write();
  }

  void Write() {
    if (phase == Phase::kClosed || !pending) return;
    phase = Phase::kWriting;
    HttpResponse r = std::move(*pending);
    pending.reset();
    if (cancel_request) {
      cancel_request();  // the handler is done; nothing waits on the context any more
      cancel_request = nullptr;
    }
    const bool close = !keep_alive || srv.shutting_down || peer_gone;
    int status = r.status;
    if (status < 100 || status > 999) status = 500;
    auto msg = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(status), version);
    bool has_type = false;
    for (const auto& h : r.headers) {
      if (!ValidHeaderName(h.name) || EqualFoldAscii(h.name, "Content-Length") ||
          EqualFoldAscii(h.name, "Transfer-Encoding") || EqualFoldAscii(h.name, "Connection")) {
        continue;
      }
      if (EqualFoldAscii(h.name, "Content-Type")) has_type = true;
      msg->insert(h.name, CleanHeaderValue(h.value));
    }
    const bool no_body = status < 200 || status == 204 || status == 304;
    if (no_body) r.body.clear();
    if (!has_type && !r.body.empty())
      msg->set(http::field::content_type, "text/plain; charset=utf-8");
    if (!no_body) msg->content_length(r.body.size());
    if (!head) msg->body() = std::move(r.body);
    msg->keep_alive(!close);
    stream.expires_after(srv.options.write_timeout);
    http::async_write(stream, *msg,
                      [self = shared_from_this(), msg, close](beast::error_code ec, size_t) {
                        if (ec || self->phase == Phase::kClosed) return self->Close();
                        if (close) return self->unread ? self->Drain() : self->Close();
                        self->WaitForRequest(false);
                      });
  }

  // After an answer to a request whose rest was never read: closing at once, with the client's
  // bytes still unread, would reset the connection and could destroy the answer before the
  // client reads it. So the sending side is shut first and what still arrives is read and
  // dropped, for a short while and up to a bounded amount, before the close.
  void Drain() {
    phase = Phase::kDraining;
    since = SteadyClock::now();
    beast::error_code ec;
    stream.socket().shutdown(Tcp::socket::shutdown_send, ec);
    stream.expires_after(std::min(srv.options.write_timeout, std::chrono::milliseconds(1000)));
    DrainMore(0);
  }

  void DrainMore(size_t dropped) {
    constexpr size_t kMaxDrain = 256 * 1024;
    if (phase == Phase::kClosed) return;
    if (dropped > kMaxDrain) return Close();
    buf.clear();
    stream.async_read_some(buf.prepare(kReadChunk),
                           [self = shared_from_this(), dropped](beast::error_code ec, size_t n) {
                             if (ec) return self->Close();
                             self->DrainMore(dropped + n);
                           });
  }

  void Close() {
    if (phase == Phase::kClosed) return;
    phase = Phase::kClosed;
    beast::error_code ec;
    stream.socket().shutdown(Tcp::socket::shutdown_both, ec);
    stream.close();
    if (cancel_request) cancel_request();
    srv.RemoveConn(shared_from_this());
  }

  HttpServer::Impl& srv;
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::string_body>> parser;
  Ipv4AddrPort remote;
  Phase phase = Phase::kIdle;
  SteadyClock::time_point request_start;
  // Since when the connection has waited without a request under way: its start, or the end
  // of its last answer. The longest waiting one makes room first.
  SteadyClock::time_point since;
  // The request being answered.
  CancelFunc cancel_request;
  bool keep_alive = true;
  bool head = false;
  bool unread = false;  // the answer went out before the request was wholly read
  unsigned version = 11;
  bool watching = false;                // WatchForHangUp's read is pending
  bool peer_gone = false;               // the client closed while its handler ran
  std::optional<HttpResponse> pending;  // the handler's answer, until it is written
};

void HttpServer::Impl::Accept() {
  acceptor.async_accept([this](const boost::system::error_code& ec, Tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void HttpServer::Impl::OnAccept(const boost::system::error_code& ec, Tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open() || shutting_down) return;
  if (ec) {
    if (IsClientGone(ec)) return Accept();
    if (IsTemporaryAcceptError(ec)) {
      // Out of descriptors or memory: back off and try again, like any long-running server.
      retry_delay = std::clamp(retry_delay * 2, std::chrono::milliseconds(5),
                               std::chrono::milliseconds(1000));
      accept_retry.expires_after(retry_delay);
      accept_retry.async_wait([this](const boost::system::error_code& wec) {
        if (!wec && !shutting_down) Accept();
      });
      return;
    }
    if (options.on_error) options.on_error(AsError("accept", ec));
    return;
  }
  retry_delay = std::chrono::milliseconds(0);
  if (conns.size() >= options.max_connections && !MakeRoom()) {
    // Every connection has a request being answered: this one is refused.
    boost::system::error_code close_ec;
    socket.close(close_ec);
    return Accept();
  }
  boost::system::error_code opt_ec;
  socket.set_option(Tcp::no_delay(true), opt_ec);
  auto peer = socket.remote_endpoint(opt_ec);
  Ipv4AddrPort from;
  if (!opt_ec && peer.address().is_v4()) {
    from = Ipv4AddrPort{Ipv4::FromU32(peer.address().to_v4().to_uint()), peer.port()};
  }
  auto c = std::make_shared<Conn>(*this, std::move(socket), from);
  conns.insert(c);
  {
    MutexLock lock(mu);
    ++open_conns;
  }
  c->Start();
  Accept();
}

void HttpServer::Impl::RemoveConn(const std::shared_ptr<Conn>& c) {
  if (conns.erase(c) == 0) return;
  {
    MutexLock lock(mu);
    --open_conns;
  }
  cv.notify_all();
}

// Runs on the I/O thread. close_all also closes connections with requests in progress.
void HttpServer::Impl::BeginShutdown(bool close_all) {
  shutting_down = true;
  boost::system::error_code ec;
  acceptor.close(ec);
  accept_retry.cancel();
  std::vector<std::shared_ptr<Conn>> snapshot(conns.begin(), conns.end());
  for (auto& c : snapshot) {
    if (close_all || c->phase == Conn::Phase::kIdle) c->Close();
  }
  {
    MutexLock lock(mu);
    listener_closed = true;
    if (close_all) all_closed = true;
  }
  cv.notify_all();
}

// Closes the connection that has waited longest without a request under way. False when
// every connection has a request being answered.
bool HttpServer::Impl::MakeRoom() {
  std::shared_ptr<Conn> oldest;
  for (const auto& c : conns) {
    if (c->Waiting() && (!oldest || c->since < oldest->since)) oldest = c;
  }
  if (!oldest) return false;
  oldest->Close();
  return true;
}

void HttpServer::Impl::RunHandler(std::shared_ptr<Conn> c, HttpRequest req) {
  MutexLock lock(mu);
  ++handlers_running;
  jobs.push_back(Job{std::move(c), std::move(req)});
  if (idle_workers == 0 && workers.size() < std::max<size_t>(options.workers, 1)) {
    try {
      workers.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {  // no thread to be had; the busy ones get to it
      if (workers.empty()) {
        Job job = std::move(jobs.back());
        jobs.pop_back();
        --handlers_running;
        lock.Unlock();
        asio::post(ioc, [conn = std::move(job.conn)] {
          conn->OnResponse(HttpResponse{503, {}, "Service Unavailable\n"});
        });
        cv.notify_all();
        return;
      }
    }
  }
  lock.Unlock();
  jobs_cv.notify_one();
}

// A worker: runs queued requests' handlers until the server is destroyed.
void HttpServer::Impl::Work() {
  MutexLock lock(mu);
  for (;;) {
    ++idle_workers;
    while (!stop_workers && jobs.empty()) lock.Wait(jobs_cv);
    --idle_workers;
    if (jobs.empty()) return;  // stopping, and nothing left
    Job job = std::move(jobs.front());
    jobs.pop_front();
    lock.Unlock();
    // Run even when the request's context has ended while it waited: an end of the client's
    // sending side cancels it too, and a client that half-closes after its request still
    // reads the answer. Skipping the handler would also leave the connection with no answer
    // to write and nothing to close it, holding its place for good.
    HttpResponse res;
    try {
      res = handler(job.req);
    } catch (const std::exception&) {
      res = HttpResponse{500, {}, "Internal Server Error\n"};
    }
    asio::post(ioc, [conn = std::move(job.conn), res = std::move(res)]() mutable {
      conn->OnResponse(std::move(res));
    });
    job = Job{};
    lock.Lock();
    --handlers_running;
    cv.notify_all();
  }
}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(const Ipv4AddrPort& listen,
                                                      HttpHandler handler, Options options) {
  auto impl = std::make_shared<Impl>(std::move(handler), std::move(options));
  const std::string what = "listen tcp " + listen.ToString();
  Tcp::endpoint ep(asio::ip::address_v4(listen.ip.ToU32()), listen.port);
  boost::system::error_code ec;
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return Fail(AsError(what, ec));
  PrepareListenSocket(static_cast<intptr_t>(impl->acceptor.native_handle()));
  impl->acceptor.bind(ep, ec);
  if (ec) return Fail(AsError(what, ec));
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(AsError(what, ec));
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return Fail(AsError(what, ec));
  impl->bound = Ipv4AddrPort{Ipv4::FromU32(local.address().to_v4().to_uint()), local.port()};

  impl->work.emplace(impl->ioc.get_executor());
  impl->Accept();
  Impl* raw = impl.get();
  impl->io_thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
  Impl& s = *impl_;
  asio::post(s.ioc, [&s] { s.BeginShutdown(true); });
  std::vector<std::thread> workers;
  {
    // Closing the connections cancelled every request's context; wait for the handlers.
    MutexLock lock(s.mu);
    while (!s.all_closed || s.handlers_running != 0) lock.Wait(s.cv);
    s.stop_workers = true;
    workers.swap(s.workers);
  }
  s.jobs_cv.notify_all();
  for (auto& t : workers) t.join();
  s.work.reset();
  s.ioc.stop();
  if (s.io_thread.joinable()) s.io_thread.join();
}

Ipv4AddrPort HttpServer::Addr() const { return impl_->bound; }

std::string HttpServer::Url() const { return "http://" + impl_->bound.ToString(); }

Result<void> HttpServer::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  asio::post(s.ioc, [&s] { s.BeginShutdown(false); });
  auto reg = ctx.OnDone([&s] {
    MutexLock lock(s.mu);
    s.cv.notify_all();
  });
  MutexLock lock(s.mu);
  // The listener is closed at once whatever ctx says; then the requests in progress get until
  // ctx ends.
  while (!s.listener_closed || (s.open_conns != 0 && !ctx.Done())) lock.Wait(s.cv);
  if (s.open_conns == 0) return Ok();
  lock.Unlock();
  auto err = ctx.Err();
  return Fail(err ? *err : ErrCanceled());
}

std::string_view HttpRequest::Path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view HttpRequest::Query() const {
  std::string_view t = target;
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::string_view HttpRequest::QueryValue(std::string_view key) const {
  std::string_view q = Query();
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
  }
  return {};
}

}  // namespace qv
