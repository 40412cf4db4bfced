#include "base/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const Ipv4AddrPort kLoopback{Ipv4{{127, 0, 0, 1}}, 0};

// A raw client connection, so tests control exactly which bytes go out and when.
class RawConn {
 public:
  explicit RawConn(const Ipv4AddrPort& to) : socket_(ioc_) {
    socket_.connect(Tcp::endpoint(asio::ip::address_v4(to.ip.ToU32()), to.port));
  }
  void Send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void ShutdownSend() { socket_.shutdown(Tcp::socket::shutdown_send); }
  http::response<http::string_body> Read(bool head = false) {
    http::response_parser<http::string_body> p;
    p.skip(head);
    http::read(socket_, buf_, p);
    return p.release();
  }
  // True when the server closes the connection (the next read sees the end) within the given
  // time; false when a byte arrives instead or the time passes first.
  bool ClosedByServer(std::chrono::milliseconds within = 10s) {
    char c;
    bool done = false;
    beast::error_code ec;
    socket_.async_read_some(asio::buffer(&c, 1), [&](beast::error_code e, size_t) {
      done = true;
      ec = e;
    });
    ioc_.restart();
    ioc_.run_for(within);
    if (!done) {
      beast::error_code ignored;
      socket_.cancel(ignored);
      ioc_.restart();
      ioc_.run();
      return false;
    }
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context ioc_;
  Tcp::socket socket_;
  beast::flat_buffer buf_;
};

HttpResponse Echo(const HttpRequest& r) {
  std::string body = r.method + " " + std::string(r.Path()) + " q=" + std::string(r.Query()) +
                     " node=" + std::string(r.QueryValue("node")) +
                     " auth=" + std::string(FindHeader(r.headers, "authorization").value_or("-")) +
                     " body=" + r.body;
  return HttpResponse{201, {{"X-Reply", "yes"}}, body};
}

TEST(HttpServerTest, ServesRequestsOnOneKeptAliveConnection) {
  auto srv = HttpServer::Start(kLoopback, Echo);
  ASSERT_TRUE(srv) << srv.error().Text();
  EXPECT_NE((*srv)->Addr().port, 0);
  EXPECT_EQ((*srv)->Url(), "http://" + (*srv)->Addr().ToString());

  RawConn c((*srv)->Addr());
  c.Send(
      "POST /v1/endpoints?x=1&node=ab12 HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer t\r\n"
      "Content-Length: 5\r\n\r\nhello");
  auto r1 = c.Read();
  EXPECT_EQ(r1.result_int(), 201);
  EXPECT_EQ(r1.body(), "POST /v1/endpoints q=x=1&node=ab12 node=ab12 auth=Bearer t body=hello");
  EXPECT_EQ(r1["X-Reply"], "yes");
  EXPECT_EQ(r1[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(r1[http::field::content_length], std::to_string(r1.body().size()));
  EXPECT_TRUE(r1.keep_alive());

  // Two pipelined requests, then a HEAD: answered in order on the same connection.
  c.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "GET /a q= node= auth=- body=");
  EXPECT_EQ(c.Read().body(), "GET /b q= node= auth=- body=");
  c.Send("HEAD /c HTTP/1.1\r\nHost: h\r\n\r\n");
  auto h = c.Read(/*head=*/true);
  EXPECT_EQ(h[http::field::content_length],
            std::to_string(std::string_view("HEAD /c q= node= auth=- body=").size()));
  EXPECT_EQ(h.body(), "");

  // A client asking to close gets its answer and then the end of the connection.
  c.Send("GET /d HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "GET /d q= node= auth=- body=");
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(HttpServerTest, HandlerHeadersAndBodyRules) {
  auto srv = HttpServer::Start(kLoopback, [](const HttpRequest& r) {
    if (r.Path() == "/json") {
      return HttpResponse{200, {{"Content-Type", "application/json"}}, "{}\n"};
    }
    if (r.Path() == "/nocontent") return HttpResponse{204, {}, "dropped"};
    // A value with a line break must not start a header of its own.
    return HttpResponse{200, {{"X-Bad", "a\r\nSet-Cookie: x=1"}, {"Bad Name", "v"}}, ""};
  });
  ASSERT_TRUE(srv);
  RawConn c((*srv)->Addr());
  c.Send("GET /json HTTP/1.1\r\nHost: h\r\n\r\n");
  auto j = c.Read();
  EXPECT_EQ(j[http::field::content_type], "application/json");
  EXPECT_EQ(j.body(), "{}\n");
  c.Send("GET /nocontent HTTP/1.1\r\nHost: h\r\n\r\n");
  auto n = c.Read();
  EXPECT_EQ(n.result_int(), 204);
  EXPECT_EQ(n.body(), "");
  c.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  auto x = c.Read();
  EXPECT_EQ(x["X-Bad"], "a  Set-Cookie: x=1");
  EXPECT_EQ(x.count(http::field::set_cookie), 0u);
  EXPECT_EQ(x.count("Bad Name"), 0u);
  EXPECT_EQ(x.count(http::field::content_type), 0u);  // empty body, nothing to label
}

TEST(HttpServerTest, RefusesBadRequests) {
  HttpServer::Options opts;
  opts.max_body_bytes = 16;
  opts.max_header_bytes = 1024;
  auto srv = HttpServer::Start(kLoopback, Echo, opts);
  ASSERT_TRUE(srv);
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'x'), 413},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" +
           std::string(32, 'x') + "\r\n0\r\n\r\n",
       413},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'x') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"NOT HTTP AT ALL\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, 40));
    RawConn c((*srv)->Addr());
    c.Send(tc.request);
    EXPECT_EQ(c.Read().result_int(), tc.status);
    EXPECT_TRUE(c.ClosedByServer());
  }
}

TEST(HttpServerTest, ExpectContinueGetsTheBodyRead) {
  auto srv = HttpServer::Start(kLoopback, Echo);
  ASSERT_TRUE(srv);
  RawConn c((*srv)->Addr());
  c.Send("POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  auto cont = c.Read();
  EXPECT_EQ(cont.result_int(), 100);
  c.Send("abc");
  EXPECT_EQ(c.Read().body(), "POST /e q= node= auth=- body=abc");
}

TEST(HttpServerTest, HeaderTimeLimit) {
  HttpServer::Options opts;
  opts.header_timeout = 300ms;
  auto srv = HttpServer::Start(kLoopback, Echo, opts);
  ASSERT_TRUE(srv);

  // Silent and slow clients are cut off once the limit passes.
  RawConn silent((*srv)->Addr());
  RawConn slow((*srv)->Addr());
  slow.Send("GET / HTTP/1.1\r\nHo");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.ClosedByServer());
  EXPECT_TRUE(slow.ClosedByServer());
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3s);

  // Headers trickling in within the limit are fine; a kept-alive connection then waits idle
  // for its next request (within the idle limit, 30 s here), and the next request gets the
  // header limit afresh.
  RawConn ok((*srv)->Addr());
  ok.Send("GET /1 HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  ok.Send("Host: h\r\n\r\n");
  EXPECT_EQ(ok.Read().body(), "GET /1 q= node= auth=- body=");
  std::this_thread::sleep_for(700ms);
  ok.Send("GET /2 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(ok.Read().body(), "GET /2 q= node= auth=- body=");
}

TEST(HttpServerTest, RequestContextEndsWhenClientHangsUp) {
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> entered{false};
  auto srv = HttpServer::Start(kLoopback, [&](const HttpRequest& r) {
    entered = true;
    saw_cancel = r.ctx.WaitFor(10s);
    return HttpResponse{200, {}, "late"};
  });
  ASSERT_TRUE(srv);
  {
    RawConn c((*srv)->Addr());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    while (!entered) std::this_thread::sleep_for(5ms);
  }  // the client goes away
  auto start = std::chrono::steady_clock::now();
  while (!saw_cancel && std::chrono::steady_clock::now() - start < 5s) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(saw_cancel);
}

// A client may end its sending side once its request is out and still read the answer. That
// end also cancels the request's context, which must not cost the answer, nor leave the
// connection holding its place under the cap with nothing to write.
TEST(HttpServerTest, HalfClosedRequestsAreAnsweredAndTheirConnectionsClosed) {
  HttpServer::Options o;
  o.max_connections = 2;
  o.workers = 1;
  auto srv = HttpServer::Start(kLoopback, Echo, o);
  ASSERT_TRUE(srv);
  for (int i = 0; i < 6; ++i) {  // three times the cap: a leaked place would refuse the rest
    RawConn c((*srv)->Addr());
    c.Send("GET /half HTTP/1.1\r\nHost: h\r\n\r\n");
    c.ShutdownSend();
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 201) << "request " << i;
    EXPECT_EQ(res.body().rfind("GET /half", 0), 0u) << "request " << i;
    EXPECT_TRUE(c.ClosedByServer()) << "request " << i;
  }
}

TEST(HttpServerTest, ShutdownLetsRequestsInProgressFinish) {
  std::atomic<bool> entered{false};
  auto srv = HttpServer::Start(kLoopback, [&](const HttpRequest&) {
    entered = true;
    std::this_thread::sleep_for(300ms);
    return HttpResponse{200, {}, "done"};
  });
  ASSERT_TRUE(srv);
  const Ipv4AddrPort addr = (*srv)->Addr();

  RawConn idle(addr);  // connected, no request: closed by the shut-down
  RawConn busy(addr);
  busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(5ms);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  Result<void> shut;
  std::thread t([&] { shut = (*srv)->Shutdown(ctx); });
  auto reply = busy.Read();
  t.join();
  cancel();
  EXPECT_TRUE(shut) << shut.error().Text();
  EXPECT_EQ(reply.body(), "done");
  EXPECT_FALSE(reply.keep_alive());
  EXPECT_TRUE(busy.ClosedByServer());
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_ANY_THROW(RawConn refused(addr));
}

TEST(HttpServerTest, ShutdownStopsWaitingAtTheDeadline) {
  std::atomic<bool> entered{false};
  auto srv = HttpServer::Start(kLoopback, [&](const HttpRequest& r) {
    entered = true;
    r.ctx.Wait();  // stalls until the server is destroyed
    return HttpResponse{200, {}, ""};
  });
  ASSERT_TRUE(srv);
  RawConn busy((*srv)->Addr());
  busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(5ms);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto shut = (*srv)->Shutdown(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(shut);
  EXPECT_TRUE(shut.error().Is(ErrDeadlineExceeded()));
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);
  srv->reset();  // ends the stalled request and joins its thread
  EXPECT_TRUE(busy.ClosedByServer());
}

// Blocks every request's handler until Release, counting how many run at once.
class Gate {
 public:
  HttpResponse Handle(const HttpRequest& r) {
    {
      std::unique_lock lock(mu_);
      ++running_;
      ++entered_;
      most_ = std::max(most_, running_);
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      --running_;
    }
    return HttpResponse{200, {}, "through " + std::string(r.Path())};
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  int Most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int running_ = 0, entered_ = 0, most_ = 0;
};

TEST(HttpServerTest, ConnectionsOverTheCapAreRefusedWhileTheOthersAreHeld) {
  Gate gate;
  HttpServer::Options opts;
  opts.max_connections = 3;
  opts.workers = 3;
  auto srv = HttpServer::Start(
      kLoopback, [&](const HttpRequest& r) { return gate.Handle(r); }, opts);
  ASSERT_TRUE(srv);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConn>((*srv)->Addr()));
    held.back()->Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  ASSERT_TRUE(gate.WaitEntered(3));
  // Every connection has a request being answered: the next one is closed at once.
  RawConn over((*srv)->Addr());
  EXPECT_TRUE(over.ClosedByServer());
  gate.Release();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(held[i]->Read().body(), "through /" + std::to_string(i));
  EXPECT_EQ(gate.Entered(), 3);
}

TEST(HttpServerTest, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  HttpServer::Options opts;
  opts.max_connections = 3;
  auto srv = HttpServer::Start(kLoopback, Echo, opts);
  ASSERT_TRUE(srv);
  RawConn oldest((*srv)->Addr());  // connected, silent
  RawConn partial((*srv)->Addr());
  partial.Send("GET /p HTTP/1.1\r\n");
  RawConn kept((*srv)->Addr());
  kept.Send("GET /k HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(kept.Read().body(), "GET /k q= node= auth=- body=");
  // A client that sends its request at once is served; the silent connection, waiting
  // longest, is the one closed for it.
  RawConn prompt((*srv)->Addr());
  prompt.Send("GET /n HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(prompt.Read().body(), "GET /n q= node= auth=- body=");
  EXPECT_TRUE(oldest.ClosedByServer());
  partial.Send("Host: h\r\n\r\n");
  EXPECT_EQ(partial.Read().body(), "GET /p q= node= auth=- body=");
}

TEST(HttpServerTest, IdleKeptAliveConnectionIsClosedAfterTheIdleLimit) {
  HttpServer::Options opts;
  opts.idle_timeout = 200ms;
  auto srv = HttpServer::Start(kLoopback, Echo, opts);
  ASSERT_TRUE(srv);
  RawConn c((*srv)->Addr());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = c.Read();
  EXPECT_TRUE(r.keep_alive());
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(HttpServerTest, RequestWhoseBodyStopsIsClosedAtTheDeadline) {
  std::atomic<int> handled{0};
  HttpServer::Options opts;
  opts.request_timeout = 300ms;  // the header limit stays at 5 s
  auto srv = HttpServer::Start(
      kLoopback,
      [&](const HttpRequest& r) {
        ++handled;
        return Echo(r);
      },
      opts);
  ASSERT_TRUE(srv);
  RawConn c((*srv)->Addr());
  c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123456789");
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_EQ(handled.load(), 0);
}

TEST(HttpServerTest, HandlersRunOnABoundedPoolOfWorkers) {
  Gate gate;
  HttpServer::Options opts;
  opts.workers = 2;
  auto srv = HttpServer::Start(
      kLoopback, [&](const HttpRequest& r) { return gate.Handle(r); }, opts);
  ASSERT_TRUE(srv);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 5; ++i) {
    conns.push_back(std::make_unique<RawConn>((*srv)->Addr()));
    conns.back()->Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  ASSERT_TRUE(gate.WaitEntered(2));
  // The others wait in the queue, not on threads of their own. (A short look: a third handler
  // starting would show at once.)
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gate.Entered(), 2);
  gate.Release();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(conns[i]->Read().body(), "through /" + std::to_string(i));
  EXPECT_EQ(gate.Most(), 2);
}

TEST(HttpServerTest, HeadCheckAnswersBeforeTheBodyIsRead) {
  std::atomic<int> handled{0};
  HttpServer::Options opts;
  opts.check_head = [](const HttpRequest& r) -> std::optional<HttpResponse> {
    if (r.Path() == "/deny") return HttpResponse{403, {}, "no " + r.method + "\n"};
    return std::nullopt;
  };
  auto srv = HttpServer::Start(
      kLoopback,
      [&](const HttpRequest& r) {
        ++handled;
        return Echo(r);
      },
      opts);
  ASSERT_TRUE(srv);
  // The body is announced and never sent: the answer comes anyway, and the connection ends.
  RawConn c((*srv)->Addr());
  c.Send("POST /deny HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n");
  auto r = c.Read();
  EXPECT_EQ(r.result_int(), 403);
  EXPECT_EQ(r.body(), "no POST\n");
  EXPECT_FALSE(r.keep_alive());
  EXPECT_TRUE(c.ClosedByServer());
  // Part of the body already sent does not cost the client its answer.
  RawConn d((*srv)->Addr());
  d.Send("POST /deny HTTP/1.1\r\nHost: h\r\nContent-Length: 30000\r\n\r\n" +
         std::string(20000, 'x'));
  EXPECT_EQ(d.Read().result_int(), 403);
  // Requests the check lets through reach the handler with their body.
  RawConn e((*srv)->Addr());
  e.Send("POST /ok HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(e.Read().body(), "POST /ok q= node= auth=- body=hi");
  EXPECT_EQ(handled.load(), 1);
}

TEST(HttpServerTest, ListenErrorNamesTheAddress) {
  auto first = HttpServer::Start(kLoopback, Echo);
  ASSERT_TRUE(first);
  auto second = HttpServer::Start((*first)->Addr(), Echo);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Text().starts_with("listen tcp " + (*first)->Addr().ToString() + ": "))
      << second.error().Text();
}

}  // namespace
}  // namespace qv
