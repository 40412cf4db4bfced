// The Linux back end closes the connection of an exchange it gives up, so the server sees the
// client go. (WinHTTP under Wine was seen to keep such a connection open for over a minute, so
// this is checked for the Linux back end only; the shared tests check that the exchange itself
// returns.) Plain http goes over the client's own transport unless the environment names a
// proxy; then libcurl, loaded on first use, carries it, which no_proxy must override.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/http_client.h"
#include "testutil/recording_server.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(HttpClientLinuxTest, AbandonedExchangesCloseTheirConnection) {
  {
    testutil::StallingServer s;
    HttpClient client(HttpClient::Options{200ms});
    auto r = client.Do(Context::Background(), {"GET", s.Url() + "/", {}, std::nullopt}, 10);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTimeLimit()));
    EXPECT_TRUE(s.WaitClientLeft());
  }
  {
    testutil::StallingServer s;
    HttpClient client;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([&, cancel = cancel] {
      while (!s.Entered()) std::this_thread::sleep_for(2ms);
      cancel();
    });
    auto r = client.Do(ctx, {"POST", s.Url() + "/", {}, "{}"}, 10);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCanceled()));
    EXPECT_TRUE(s.WaitClientLeft());
  }
}

TEST(HttpClientLinuxTest, NoProxyIgnoresTheEnvironmentsProxy) {
  // A "proxy" that answers everything itself, so a request that went through it shows.
  testutil::RecordingServer proxy([](const HttpRequest&) {
    return HttpResponse{200, {}, "from the proxy"};
  });
  testutil::RecordingServer target([](const HttpRequest&) {
    return HttpResponse{200, {}, "direct"};
  });
  ASSERT_EQ(::setenv("http_proxy", proxy.Url().c_str(), 1), 0);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  struct Unset {
    ~Unset() { ::unsetenv("http_proxy"); }
  } unset;

  const HttpClientRequest req{
      "GET", target.Url() + "/status", {{"Authorization", "Bearer s"}}, std::nullopt};
  HttpClient direct(HttpClient::Options{.timeout = 5s, .no_proxy = true});
  auto r = direct.Do(Context::Background(), req, 100);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "direct");
  EXPECT_TRUE(proxy.Requests().empty());

  // The setting is live: a client without no_proxy does go through it.
  HttpClient plain(HttpClient::Options{.timeout = 5s});
  auto via = plain.Do(Context::Background(), req, 100);
  ASSERT_TRUE(via) << via.error().Text();
  EXPECT_EQ(via->body, "from the proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
}

// Points http_proxy at url for the test's life.
class ProxyFromEnvironment {
 public:
  explicit ProxyFromEnvironment(const std::string& url) {
    EXPECT_EQ(::setenv("http_proxy", url.c_str(), 1), 0);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }
  ~ProxyFromEnvironment() { ::unsetenv("http_proxy"); }
  ProxyFromEnvironment(const ProxyFromEnvironment&) = delete;
  ProxyFromEnvironment& operator=(const ProxyFromEnvironment&) = delete;
};

bool IsHopByHop(std::string_view name) {
  for (std::string_view h : {"Host", "Connection", "Proxy-Connection", "Content-Length",
                             "Transfer-Encoding", "Keep-Alive"}) {
    if (EqualFoldAscii(name, h)) return true;
  }
  return false;
}

// A proxy that passes each request on (libcurl names the target in full) with a client of its
// own that goes direct, so that exchanges through it reach the real server. That client would
// follow redirects itself: a redirect under test is answered by the proxy (redirect_path to
// redirect_to).
class ForwardingProxy {
 public:
  explicit ForwardingProxy(std::string redirect_path = "", std::string redirect_to = "")
      : redirect_path_(std::move(redirect_path)),
        redirect_to_(std::move(redirect_to)),
        server_([this](const HttpRequest& r) { return Forward(r); }) {}
  std::string Url() const { return server_.Url(); }
  std::vector<HttpRequest> Requests() const { return server_.Requests(); }

 private:
  HttpResponse Forward(const HttpRequest& r) {
    if (!redirect_path_.empty() && r.target.ends_with(redirect_path_)) {
      return HttpResponse{307, {{"Location", redirect_to_}}, ""};
    }
    HttpClientRequest out{r.method, r.target, {}, std::nullopt};
    for (const HttpHeader& h : r.headers) {
      if (!IsHopByHop(h.name)) out.headers.push_back(h);
    }
    if (!r.body.empty() || r.method == "POST") out.body = r.body;
    auto answer = direct_.Do(r.ctx, out, 8 << 20);
    if (!answer) return HttpResponse{502, {}, answer.error().Text()};
    HttpResponse back{answer->status, {}, answer->body};
    for (const HttpHeader& h : answer->headers) {
      if (!IsHopByHop(h.name)) back.headers.push_back(h);
    }
    return back;
  }

  const std::string redirect_path_;
  const std::string redirect_to_;
  HttpClient direct_{HttpClient::Options{.timeout = 10s, .no_proxy = true}};
  testutil::RecordingServer server_;
};

TEST(HttpClientLinuxTest, ExchangesThroughAProxyGoThroughLibcurl) {
  const std::string big(3 << 20, 'b');
  testutil::RecordingServer other([](const HttpRequest& r) {
    return HttpResponse{
        200,
        {},
        r.method + " " + r.body + " " +
            std::string(FindHeader(r.headers, "Authorization").value_or("no-auth"))};
  });
  const std::string other_url = other.Url();
  testutil::RecordingServer target([&](const HttpRequest& r) {
    if (r.Path() == "/big") return HttpResponse{200, {}, big};
    return HttpResponse{201, {{"X-Reply", "yes"}}, "{\"ok\":true}"};
  });
  ForwardingProxy proxy("/away", other_url + "/there");
  ProxyFromEnvironment env(proxy.Url());
  HttpClient client(HttpClient::Options{.timeout = 10s});
  const HttpHeaders auth = {{"Authorization", "Bearer secret"}};

  auto r = client.Do(Context::Background(),
                     {"POST", target.Url() + "/v1/register", auth, "{\"a\":1}"}, 1 << 20);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->status_text, "201 Created");
  EXPECT_EQ(FindHeader(r->headers, "X-Reply"), "yes");
  EXPECT_EQ(r->body, "{\"ok\":true}");
  EXPECT_EQ(target.Last().body, "{\"a\":1}");
  EXPECT_EQ(FindHeader(target.Last().headers, "Authorization"), "Bearer secret");

  for (size_t cap : {size_t{0}, size_t{4}, size_t{1} << 20}) {
    SCOPED_TRACE(cap);
    auto b =
        client.Do(Context::Background(), {"GET", target.Url() + "/big", {}, std::nullopt}, cap);
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(b->body, big.substr(0, cap));
  }

  // A redirect to another origin carries neither the token nor the body there.
  auto away = client.Do(Context::Background(), {"POST", target.Url() + "/away", auth, "B"}, 100);
  ASSERT_TRUE(away) << away.error().Text();
  EXPECT_EQ(away->body, "POST  no-auth");

  EXPECT_EQ(other.Last().target, "/there");
  // Every one of them went through the proxy (the redirect's two hops each).
  EXPECT_EQ(proxy.Requests().size(), 6u);
}

TEST(HttpClientLinuxTest, LibcurlExchangesEndByTimeLimitCancellationAndHeaderCap) {
  testutil::StallingServer stalling;
  ForwardingProxy proxy;
  ProxyFromEnvironment env(proxy.Url());
  {
    HttpClient client(HttpClient::Options{.timeout = 300ms});
    const std::string url = stalling.Url() + "/v1/netmap";
    auto r = client.Do(Context::Background(), {"GET", url, {}, std::nullopt}, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Get \"" + url + "\": time limit exceeded");
  }
  {
    HttpClient client;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([&, cancel = cancel] {
      while (!stalling.Entered()) std::this_thread::sleep_for(2ms);
      cancel();
    });
    auto r = client.Do(ctx, {"POST", stalling.Url() + "/", {}, "{}"}, 10);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCanceled())) << r.error().Text();
  }
  // A proxy that answers with more header bytes than the cap itself.
  testutil::RecordingServer padding([](const HttpRequest&) {
    HttpResponse r{200, {}, "ok"};
    for (int i = 0; i < 80; ++i)
      r.headers.push_back({"X-Pad-" + std::to_string(i), std::string(990, 'p')});
    return r;
  });
  ProxyFromEnvironment padded(padding.Url());
  HttpClient client(HttpClient::Options{.timeout = 5s});
  const std::string url = stalling.Url() + "/";
  auto over = client.Do(Context::Background(), {"GET", url, {}, std::nullopt}, 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "Get \"" + url + "\": answer headers exceed " +
                                     std::to_string(kMaxAnswerHeaderBytes) + " bytes");
  EXPECT_EQ(padding.Requests().size(), 1u);
}

}  // namespace
}  // namespace qv
