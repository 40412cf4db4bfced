// Runs against both back ends: on Linux, plain http over the client's own transport (the libcurl
// path, taken through a proxy, is in http_client_linux_test.cc); WinHTTP under Wine.
#include "base/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "testutil/recording_server.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, so servers started side by side do not collide; tests
// read the address actually bound through Url() or Addr().
const Ipv4AddrPort kLoopback{Ipv4{{127, 0, 0, 1}}, 0};

// Records what reached a server, for checks from the test thread.
class Seen {
 public:
  // Handlers run on the server's threads, so the request is copied under the lock and can be
  // checked after the handler has returned.
  void Add(const HttpRequest& r) {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
  }
  // Returns a copy, so the caller can go through it without the lock while further requests are
  // being added.
  std::vector<HttpRequest> All() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<HttpRequest> requests_;
};

// Starts a server on loopback, or records a test failure and returns null.
std::unique_ptr<HttpServer> Serve(HttpHandler h) {
  auto s = HttpServer::Start(kLoopback, std::move(h));
  // ASSERT_TRUE returns without a value and so cannot be used in a function that returns one. The
  // error text is evaluated only when the check fails, so error() is not called on a successful
  // result.
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

TEST(HttpClientTest, ExchangesStatusHeadersAndBody) {
  // Declared before the server: locals are destroyed in reverse order, so the object the handler
  // captures by reference outlives the server.
  Seen seen;
  auto srv = Serve([&](const HttpRequest& r) {
    seen.Add(r);
    if (r.Path() == "/fail") return HttpResponse{502, {}, ""};
    return HttpResponse{
        201, {{"X-Reply", "yes"}, {"Content-Type", "application/json"}}, "{\"ok\":true}"};
  });
  HttpClient client;
  auto r = client.Do(Context::Background(),
                     {"POST",
                      srv->Url() + "/v1/register?x=1",
                      {{"Content-Type", "application/json"}, {"X-Test", "1"}},
                      "{\"a\":1}"},
                     1 << 20);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->status_text, "201 Created");
  // The handler wrote "X-Reply"; the lookup must find it whatever the case of the name.
  EXPECT_EQ(FindHeader(r->headers, "x-reply"), "yes");
  EXPECT_EQ(FindHeader(r->headers, "content-type"), "application/json");
  EXPECT_EQ(r->body, "{\"ok\":true}");

  // An error status is still a completed exchange: Do returns a result holding 502, not an error.
  auto g = client.Do(Context::Background(), {"GET", srv->Url() + "/fail", {}, std::nullopt}, 100);
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->status, 502);
  EXPECT_EQ(g->status_text, "502 Bad Gateway");
  EXPECT_EQ(g->body, "");

  // The handler records each request before answering it, so both are in the list once both Do
  // calls have returned.
  auto all = seen.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].target, "/v1/register?x=1");
  EXPECT_EQ(all[0].body, "{\"a\":1}");
  EXPECT_EQ(FindHeader(all[0].headers, "Content-Type"), "application/json");
  EXPECT_EQ(FindHeader(all[0].headers, "X-Test"), "1");
  // With an Expect header the client would ask the server for an interim answer before sending the
  // body; none must be sent.
  EXPECT_FALSE(FindHeader(all[0].headers, "Expect"));
  // A request without a body carries neither a body nor a Content-Type.
  EXPECT_EQ(all[1].method, "GET");
  EXPECT_EQ(all[1].body, "");
  EXPECT_FALSE(FindHeader(all[1].headers, "Content-Type"));
  // The second exchange reused the first one's connection.
  EXPECT_EQ(all[0].remote, all[1].remote);
}

TEST(HttpClientTest, BodyIsCutAtTheCap) {
  // 3 MiB against a cap of 1 MiB, so the /big case is cut far from its end.
  const std::string big(3 << 20, 'b');
  auto srv = Serve([&](const HttpRequest& r) {
    if (r.Path() == "/big") return HttpResponse{200, {}, big};
    return HttpResponse{200, {}, "0123456789"};
  });
  HttpClient client;
  // The size wanted is the smaller of cap and body length. For the 10 bytes of /small, cap 4 gives
  // 4, cap 10 gives the whole body, cap 11 still gives 10, and cap 0 gives an empty body. The cut
  // is not an error: the status is 200 in each case.
  struct Case {
    std::string path;
    size_t cap;
    size_t want;
  };
  const Case cases[] = {
      {"/small", 4, 4}, {"/small", 10, 10},         {"/small", 11, 10},
      {"/small", 0, 0}, {"/big", 1 << 20, 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " cap " + std::to_string(c.cap));
    auto r =
        client.Do(Context::Background(), {"GET", srv->Url() + c.path, {}, std::nullopt}, c.cap);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), c.want);
    // The bytes kept must be the first ones. Only /small can show this, as /big is one repeated
    // letter.
    EXPECT_EQ(r->body, (c.path == "/big" ? big : std::string("0123456789")).substr(0, c.want));
  }
}

TEST(HttpClientTest, TimeLimitEndsAStalledExchange) {
  testutil::StallingServer s;
  // The background context sets no deadline, so the client's own 300 ms limit is what has to end
  // this exchange.
  HttpClient client(HttpClient::Options{300ms});
  const std::string url = s.Url() + "/v1/netmap?node=ab";
  auto start = std::chrono::steady_clock::now();
  auto r = client.Do(Context::Background(), {"GET", url, {}, std::nullopt}, 1 << 20);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // The client's own limit has its own error, distinct from the ErrDeadlineExceeded that an
  // expired context gives.
  EXPECT_TRUE(r.error().Is(ErrTimeLimit()));
  EXPECT_EQ(r.error().Text(), "Get \"" + url + "\": time limit exceeded");
  // The lower bound shows that the client waited instead of failing at once, with 50 ms of slack
  // for timers; the upper one is loose to allow for a slow machine.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

TEST(HttpClientTest, CancellationAbortsPromptly) {
  testutil::StallingServer s;
  HttpClient client;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::chrono::steady_clock::time_point cancelled_at;
  // The thread holds its own copy of cancel. It waits until the server has been entered, so the
  // cancellation meets an exchange in progress and not one that has yet to start.
  std::thread canceller([&, cancel = cancel] {
    while (!s.Entered()) std::this_thread::sleep_for(2ms);
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  const std::string url = s.Url() + "/v1/register";
  auto r = client.Do(ctx, {"POST", url, {}, "{}"}, 1 << 20);
  // Taken before the join, so the time the thread needs to finish is not counted.
  auto returned_at = std::chrono::steady_clock::now();
  // The join must come before cancelled_at is read: it orders the thread's write before that read,
  // which is why no lock is needed.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  EXPECT_EQ(r.error().Text(), "Post \"" + url + "\": context canceled");
  // Well inside a second: the wait is woken, not polled.
  EXPECT_LT(returned_at - cancelled_at, 800ms);

  // The client is still usable, and a context that has ended stops an exchange before it starts.
  auto again = client.Do(ctx, {"GET", url, {}, std::nullopt}, 10);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrCanceled()));
}

TEST(HttpClientTest, ParentDeadlineIsReportedAsSuch) {
  testutil::StallingServer s;
  // The client's limit is far beyond the context's 200 ms, so the context ends first and its error
  // is the one to be reported.
  HttpClient client(HttpClient::Options{10s});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto r = client.Do(ctx, {"GET", s.Url() + "/", {}, std::nullopt}, 10);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Text();
}

TEST(HttpClientTest, RedirectsKeepAuthorizationOnlyOnTheSameHost) {
  Seen other_seen;
  auto other = Serve([&](const HttpRequest& r) {
    other_seen.Add(r);
    return HttpResponse{200, {}, "other"};
  });
  Seen seen;
  const std::string other_url = other->Url();
  auto srv = Serve([&](const HttpRequest& r) {
    seen.Add(r);
    std::string_view p = r.Path();
    if (p == "/same") return HttpResponse{302, {{"Location", "/final"}}, ""};
    if (p == "/away") return HttpResponse{302, {{"Location", other_url + "/there"}}, ""};
    // Without a leading slash the location is resolved against the request's own path: "final"
    // seen from /post303 becomes /final.
    if (p == "/post303") return HttpResponse{303, {{"Location", "final"}}, ""};
    if (p == "/post307") return HttpResponse{307, {{"Location", "/final"}}, ""};
    if (p == "/loop") return HttpResponse{302, {{"Location", "/loop"}}, ""};
    // Other paths, /final among them, answer with the method, body and token that arrived, so
    // comparing one string shows what the client sent after the redirect.
    return HttpResponse{
        200,
        {},
        r.method + " " + r.body + " " +
            std::string(FindHeader(r.headers, "Authorization").value_or("no-auth"))};
  });
  HttpClient client;
  const HttpHeaders auth = {{"Authorization", "Bearer secret"}};

  auto same =
      client.Do(Context::Background(), {"GET", srv->Url() + "/same", auth, std::nullopt}, 100);
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(same->status, 200);
  // Two spaces, because the empty body stands between them.
  EXPECT_EQ(same->body, "GET  Bearer secret");

  auto away =
      client.Do(Context::Background(), {"GET", srv->Url() + "/away", auth, std::nullopt}, 100);
  ASSERT_TRUE(away) << away.error().Text();
  EXPECT_EQ(away->body, "other");
  auto there = other_seen.All();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].target, "/there");
  EXPECT_FALSE(FindHeader(there[0].headers, "Authorization"));

  // 303 turns a POST into a GET without a body; 307 repeats it as it was.
  auto p303 = client.Do(Context::Background(), {"POST", srv->Url() + "/post303", auth, "B"}, 100);
  ASSERT_TRUE(p303) << p303.error().Text();
  EXPECT_EQ(p303->body, "GET  Bearer secret");
  auto p307 = client.Do(Context::Background(), {"POST", srv->Url() + "/post307", auth, "B"}, 100);
  ASSERT_TRUE(p307) << p307.error().Text();
  EXPECT_EQ(p307->body, "POST B Bearer secret");

  // The earlier exchanges have already left seven requests here: /same, /away, /post303, /post307
  // and three times /final. Only the difference belongs to the loop.
  const size_t before = seen.All().size();
  auto loop =
      client.Do(Context::Background(), {"GET", srv->Url() + "/loop", {}, std::nullopt}, 100);
  ASSERT_FALSE(loop);
  // Only the start is compared: the method and the URL first asked for. The wording of the reason
  // is left open.
  EXPECT_TRUE(loop.error().Text().starts_with("Get \"" + srv->Url() + "/loop\": "));
  EXPECT_EQ(seen.All().size() - before, 11u);  // the first request and ten redirects
}

TEST(HttpClientTest, OnlyRedirectStatusesAreFollowed) {
  Seen seen;
  auto srv = Serve([&](const HttpRequest& r) {
    seen.Add(r);
    if (r.Path() == "/elsewhere") return HttpResponse{200, {}, "followed"};
    // The path names the status to answer with: /202 becomes "202" and then 202.
    return HttpResponse{
        std::stoi(std::string(r.Path().substr(1))), {{"Location", "/elsewhere"}}, "answer"};
  });
  HttpClient client;
  // A Location header alone must not cause a redirect; with these statuses the answer comes back
  // as it is, header included.
  for (int status : {200, 201, 202, 300}) {
    SCOPED_TRACE(status);
    auto r = client.Do(Context::Background(),
                       {"POST",
                        srv->Url() + "/" + std::to_string(status),
                        {{"Authorization", "Bearer secret"}},
                        "{\"authKey\":\"k\"}"},
                       100);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "answer");
    EXPECT_EQ(FindHeader(r->headers, "Location"), "/elsewhere");
  }
  // Checked from the server's side too: the token and the key in the body were not sent on to a
  // second address.
  for (const HttpRequest& r : seen.All()) EXPECT_NE(r.target, "/elsewhere");
}

TEST(HttpClientTest, RedirectsToAnotherOriginCarryNeitherBodyNorToken) {
  Seen other_seen;
  auto other = Serve([&](const HttpRequest& r) {
    other_seen.Add(r);
    return HttpResponse{200, {}, "other"};
  });
  const std::string other_url = other->Url();
  auto srv = Serve([&](const HttpRequest& r) {
    int status = r.Path() == "/307" ? 307 : 308;
    return HttpResponse{status, {{"Location", other_url + "/there"}}, ""};
  });
  HttpClient client;
  // Both statuses repeat the request with its method, so here a body would travel on if the change
  // of origin did not stop it.
  for (const char* path : {"/307", "/308"}) {
    SCOPED_TRACE(path);
    auto r = client.Do(Context::Background(),
                       {"POST",
                        srv->Url() + path,
                        {{"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}},
                        "{\"authKey\":\"k\"}"},
                       100);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "other");
  }
  auto there = other_seen.All();
  ASSERT_EQ(there.size(), 2u);
  for (const HttpRequest& r : there) {
    // The method stays POST although the body is dropped, and Content-Type goes with the body it
    // described.
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/there");
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(FindHeader(r.headers, "Authorization"));
    EXPECT_FALSE(FindHeader(r.headers, "Content-Type"));
  }
}

// FollowRedirect rewrites the request in place and needs no server, so https, other hosts and
// other ports can be tried here.
TEST(HttpClientTest, FollowRedirectMakesTheNextRequest) {
  struct Case {
    std::string method;
    int status;
    std::string from, location;
    std::string want_method, want_url;
    bool keeps_body, keeps_token;
  };
  const Case cases[] = {
      {"POST", 307, "https://h/a/b", "c", "POST", "https://h/a/c", true, true},
      {"POST", 308, "https://h/a", "https://H:443/b", "POST", "https://H:443/b", true, true},
      {"PUT", 302, "http://h/a", "/b", "PUT", "http://h/b", true, true},
      {"POST", 301, "http://h/a", "/b", "GET", "http://h/b", false, true},
      {"POST", 302, "http://h/a", "/b", "GET", "http://h/b", false, true},
      {"PUT", 303, "http://h/a", "/b", "GET", "http://h/b", false, true},
      {"HEAD", 303, "http://h/a", "/b", "HEAD", "http://h/b", true, true},
      // Another origin: scheme (https to http), port or host.
      {"POST", 307, "https://h/a", "http://h/a", "POST", "http://h/a", false, false},
      {"POST", 308, "http://h/a", "http://h:8080/a", "POST", "http://h:8080/a", false, false},
      {"PUT", 307, "http://h/a", "//g/a", "PUT", "http://g/a", false, false},
      {"POST", 302, "http://h/a", "http://g/a", "GET", "http://g/a", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status) + " " + c.from + " -> " + c.location);
    HttpClientRequest req{
        c.method,
        c.from,
        {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}, {"X-Other", "1"}},
        "{}"};
    ASSERT_TRUE(FollowRedirect(req, c.status, c.location).has_value());
    EXPECT_EQ(req.method, c.want_method);
    EXPECT_EQ(req.url, c.want_url);
    EXPECT_EQ(req.body.has_value(), c.keeps_body);
    EXPECT_EQ(FindHeader(req.headers, "Content-Type").has_value(), c.keeps_body);
    EXPECT_EQ(FindHeader(req.headers, "Authorization").has_value(), c.keeps_token);
    // Headers other than the token and the body's type are kept, even towards another origin.
    EXPECT_EQ(FindHeader(req.headers, "X-Other"), "1");
  }

  HttpClientRequest req{"GET", "http://h/a", {}, std::nullopt};
  auto r = FollowRedirect(req, 302, "ftp://h/b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "redirect to \"ftp://h/b\": unsupported protocol scheme \"ftp\"");
  // A refused redirect leaves the request's URL unchanged.
  EXPECT_EQ(req.url, "http://h/a");
}

TEST(HttpClientTest, ErrorsNameTheExchange) {
  uint16_t closed_port;
  {
    // Starting a server and destroying it at the end of the block yields a port that was just
    // free, where a connection should be refused.
    auto gone = Serve([](const HttpRequest&) { return HttpResponse{}; });
    closed_port = gone->Addr().port;
  }
  HttpClient client;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1/register";
  auto r = client.Do(Context::Background(), {"POST", refused, {}, "{}"}, 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("Post \"" + refused + "\": ")) << r.error().Text();
  EXPECT_FALSE(r.error().Is(ErrTimeLimit()));
  // One error matches both the general and the narrower kind, so callers can test for either.
  EXPECT_TRUE(r.error().Is(ErrCannotConnect())) << r.error().Text();
  // A refusal is the one connect failure that proves nothing listens there.
  EXPECT_TRUE(r.error().Is(ErrConnectionRefused())) << r.error().Text();

  struct Case {
    std::string url;
    std::string want;
  };
  // Each URL is refused with a reason of its own. A missing scheme is reported as an empty one,
  // 99999 is above the highest port, 65535, line breaks are shown escaped so the message stays on
  // one line, and a password is masked while the user name stays.
  const Case cases[] = {
      {"example.com/v1/register",
       "Post \"example.com/v1/register\": unsupported protocol scheme \"\""},
      {"ftp://h/x", "Post \"ftp://h/x\": unsupported protocol scheme \"ftp\""},
      {"http:///x", "Post \"http:///x\": no host in URL"},
      {"http://h:99999/x", "Post \"http://h:99999/x\": invalid port \":99999\" after host"},
      {"http://h/x\r\nX: y", "Post \"http://h/x\\r\\nX: y\": invalid control character in URL"},
      {"http://u:pw@h/x", "Post \"http://u:xxxxx@h/x\": user information in URLs is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto e = client.Do(Context::Background(), {"POST", c.url, {}, "{}"}, 100);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(), c.want);
  }
}

TEST(HttpClientTest, AnswerHeadersAreCapped) {
  // Padding headers of 1000 bytes each: some fit, more than 64 KiB of them do not.
  size_t pads = 0;
  // pads is captured by reference, so the test sets the size of the next answer by changing it
  // between exchanges, while no request is in progress.
  auto srv = Serve([&pads](const HttpRequest&) {
    HttpResponse r;
    for (size_t i = 0; i < pads; ++i) {
      // With its name, separator and line end a header takes 1001 or 1002 bytes, so 40 make about
      // 40 kB and 80 about 80 kB, on either side of 65,536.
      r.headers.push_back({"X-Pad-" + std::to_string(i), std::string(990, 'p')});
    }
    r.body = "ok";
    return r;
  });
  HttpClient client;
  pads = 40;
  auto fits = client.Do(Context::Background(), {"GET", srv->Url() + "/", {}, std::nullopt}, 100);
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->body, "ok");
  // At least 40, because the server adds headers of its own.
  EXPECT_EQ(fits->headers.size() >= 40, true);

  pads = 80;
  auto over = client.Do(Context::Background(), {"GET", srv->Url() + "/", {}, std::nullopt}, 100);
  // Unlike a body over its cap, which is cut, headers over theirs fail the whole exchange.
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "Get \"" + srv->Url() + "/\": answer headers exceed " +
                                     std::to_string(kMaxAnswerHeaderBytes) + " bytes");
}

}  // namespace
}  // namespace qv
