// libcurl closes the connection of an exchange it gives up, so the server sees the client go.
// (WinHTTP under Wine was seen to keep such a connection open for over a minute, so this is checked
// for the Linux back end only; the shared tests check that the exchange itself returns.) libcurl
// also takes its proxy from the environment, which no_proxy must override.
#include <stdlib.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv
