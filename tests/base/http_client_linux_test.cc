// libcurl closes the connection of an exchange it gives up, so the server sees the client go.
// (WinHTTP under Wine was seen to keep such a connection open for over a minute, so this is checked
// for the Linux back end only; the shared tests check that the exchange itself returns.)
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

}  // namespace
}  // namespace qv
