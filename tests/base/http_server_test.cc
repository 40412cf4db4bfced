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
#include <string>
#include <thread>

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
  http::response<http::string_body> Read(bool head = false) {
    http::response_parser<http::string_body> p;
    p.skip(head);
    http::read(socket_, buf_, p);
    return p.release();
  }
  // True when the server has closed the connection (the next read sees the end).
  bool ClosedByServer() {
    char c;
    beast::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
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
  // for its next request without a limit, and the next request gets the limit afresh.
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
