/*
 * Exercises ApiClient end to end against a RecordingServer, and the Permanent classifier both
 * through client errors and directly. A test typically sets a canned answer with Reply, makes a
 * client from the server's Url, calls a method, then checks the decoded result and reads the
 * request back through Last. Reply therefore has to come before the call it answers, and Last
 * after it. Error texts are compared mostly word for word, because Permanent judges an error by
 * its wording, so changing a message in the client can change whether a failure counts as
 * permanent.
 */
#include "client/api.h"

#include <gtest/gtest.h>

#include "testutil/recording_server.h"

namespace qv::client {
namespace {

using testutil::RecordingServer;

// Plain hex digits need no escaping in a URL query, so the expected targets below can be built by
// simple concatenation.
const std::string kNode = "0123456789abcdef0123456789abcdef";

TEST(ApiTest, RegisterSendsItsRecordWithoutAuthorization) {
  RecordingServer coord;
  // The "later" object is a field the client has no use for. Decoding must skip it, nested value
  // included, so that a coordinator can add fields without breaking existing clients.
  coord.Reply(200, R"({"nodeId":")" + kNode +
                       R"(","token":"tok","address":"10.7.0.2","cidr":"10.7.0.0/24",)"
                       R"("relay":"relay.test:7000","later":{"x":1}})");
  ApiClient api(coord.Url());
  auto r = api.Register(Context::Background(), "key<1>", "PK=", "desk");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->node_id, kNode);
  EXPECT_EQ(r->token, "tok");
  EXPECT_EQ(r->address, "10.7.0.2");
  EXPECT_EQ(r->cidr, "10.7.0.0/24");
  EXPECT_EQ(r->relay, "relay.test:7000");

  HttpRequest req = coord.Last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/register");
  EXPECT_EQ(req.body, R"({"authKey":"key\u003c1\u003e","publicKey":"PK=","hostname":"desk"})");
  EXPECT_EQ(FindHeader(req.headers, "Content-Type"), "application/json");
  EXPECT_FALSE(FindHeader(req.headers, "Authorization"));
}

TEST(ApiTest, NetmapIsAnAuthorizedGetWithoutBody) {
  RecordingServer coord;
  coord.Reply(200, R"({"cidr":"10.7.0.0/24","peers":[{"nodeId":"aa","hostname":"nas",)"
                   R"("publicKey":"PK2=","address":"10.7.0.4","local":["192.168.1.4:1"]}]})");
  ApiClient api(coord.Url());
  auto m = api.Netmap(Context::Background(), kNode, "tok");
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->peers.size(), 1u);
  EXPECT_EQ(m->peers[0].hostname, "nas");
  EXPECT_EQ(m->peers[0].local, std::vector<std::string>{"192.168.1.4:1"});

  HttpRequest req = coord.Last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/v1/netmap?node=" + kNode);
  EXPECT_EQ(FindHeader(req.headers, "Authorization"), "Bearer tok");
  EXPECT_EQ(req.body, "");
  EXPECT_FALSE(FindHeader(req.headers, "Content-Type"));
}

TEST(ApiTest, EndpointsSendsBothKeysAndIgnoresTheAnswer) {
  RecordingServer coord;
  coord.Reply(200, "ok, not JSON");
  ApiClient api(coord.Url());
  // Empty arguments must still appear in the body as "" and [], not be left out. Success here also
  // shows that the non-JSON answer is never decoded.
  ASSERT_TRUE(api.Endpoints(Context::Background(), kNode, "tok", "", {}));
  HttpRequest req = coord.Last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/endpoints?node=" + kNode);
  EXPECT_EQ(req.body, R"({"public":"","local":[]})");
  EXPECT_EQ(FindHeader(req.headers, "Authorization"), "Bearer tok");
  EXPECT_EQ(FindHeader(req.headers, "Content-Type"), "application/json");

  // No new Reply is set, so this call depends on the server still giving a successful answer.
  ASSERT_TRUE(api.Endpoints(Context::Background(), kNode, "tok", "203.0.113.9:41000",
                            {"192.168.1.20:40000", "10.1.0.1:40000"}));
  EXPECT_EQ(coord.Last().body,
            R"({"public":"203.0.113.9:41000","local":["192.168.1.20:40000","10.1.0.1:40000"]})");
}

TEST(ApiTest, DoOutcomes) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want_error;  // "" for success; a trailing "..." matches a prefix
    bool permanent;
  };
  // The message after "server: " comes from a non-empty string error field (the key also matches
  // as "Error"), else from the body text, else from the status, as in "502 Bad Gateway".
  // Whitespace at the ends is trimmed, inner runs become one space, control characters are written
  // out like \x1b, and long text is cut after 200 characters.
  const Case cases[] = {
      {"no content", 204, "", "", false},
      {"empty body", 200, "", "", false},
      {"json null", 200, "null", "", false},
      {"not json", 200, "<html>", "decode response: json: parse error...", false},
      {"wrong type", 200, R"({"nodeId":5})",
       "decode response: json: nodeId: want a string, got number", false},
      {"not an object", 200, "[]", "decode response: json: value: want an object, got array",
       false},
      {"error field", 403, R"({"error":"invalid auth key"})", "server: invalid auth key", true},
      {"plain body", 500, "IP range is full\n", "server: IP range is full", true},
      {"status text", 502, "", "server: 502 Bad Gateway", false},
      {"empty error field", 400, R"( {"error":""} )", R"(server: {"error":""})", false},
      {"error of wrong type", 400, R"({"error":7})", R"(server: {"error":7})", false},
      {"capital letters", 401, "  Auth Key expired \r\n", "server: Auth Key expired", false},
      {"no range", 409, R"({"Error":"no IP range for this key"})",
       "server: no IP range for this key", true},
      {"redirect without location", 302, "", "server: 302 Found", false},
      // What the coordinator sends lands in errors and log lines: one short line of it.
      {"error page", 502, "<html>\r\n<body>\n  Bad gateway\n</body>\n</html>\n",
       "server: <html> <body> Bad gateway </body> </html>", false},
      {"long body", 500, std::string(5000, 'x'), "server: " + std::string(200, 'x') + "...", false},
      {"escapes", 403, "{\"error\":\"invalid auth key\\u001b[2J\\u0007\"}",
       "server: invalid auth key\\x1b[2J\\x07", true},
  };
  RecordingServer coord;
  ApiClient api(coord.Url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coord.Reply(c.status, c.body);
    auto r = api.Register(Context::Background(), "k", "PK=", "h");
    // Bodies that are empty or null count as success and leave the result's strings empty.
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->node_id, "");
      EXPECT_EQ(r->token, "");
      continue;
    }
    ASSERT_FALSE(r);
    // Dropping the three dots leaves the prefix to match, so the parser's own detail after "parse
    // error" can vary freely.
    if (c.want_error.ends_with("...")) {
      EXPECT_TRUE(r.error().Text().starts_with(c.want_error.substr(0, c.want_error.size() - 3)))
          << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want_error);
    }
    // Wording decides, not status: the 500 row saying "IP range is full" is permanent, while the
    // 400 rows are not.
    EXPECT_EQ(Permanent(r.error()), c.permanent);
    // Only a 401 tells the agent its token is gone, whatever words come with it.
    EXPECT_EQ(r.error().Is(ErrUnauthorized()), c.status == 401);
  }
}

TEST(ApiTest, ReadsAtMostOneMebibyte) {
  RecordingServer coord;
  // The full body is well-formed JSON of a little over 2 MiB (2 << 20 is 2,097,152 bytes of x), so
  // a parse error can only mean that reading stopped before the end.
  coord.Reply(200, R"({"cidr":")" + std::string(2 << 20, 'x') + R"("})");
  ApiClient api(coord.Url());
  auto m = api.Netmap(Context::Background(), kNode, "tok");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Text().starts_with("decode response: json: parse error"))
      << m.error().Text().substr(0, 200);
  // The decoder quotes the text it broke off in, here a mebibyte of it: the error (which the
  // agent logs on every failed synchronisation) keeps a short excerpt.
  EXPECT_LE(m.error().Text().size(), 300u) << m.error().Text().substr(0, 400);
}

TEST(ApiTest, BaseUrlForms) {
  RecordingServer coord;
  coord.Reply(204, "");
  struct Case {
    std::string suffix;
    std::string want_target;
  };
  const Case cases[] = {
      {"", "/v1/register"},
      {"/", "/v1/register"},
      {"///", "/v1/register"},
      {"/coord", "/coord/v1/register"},
      {"/coord//", "/coord/v1/register"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    ApiClient api(coord.Url() + c.suffix);
    // For "/coord//" the last non-slash is at index 5, so six characters, "/coord", remain. With
    // only slashes, or nothing, find_last_not_of returns npos, and adding 1 wraps to 0, giving an
    // empty suffix.
    EXPECT_EQ(api.Base(), coord.Url() + c.suffix.substr(0, c.suffix.find_last_not_of('/') + 1));
    ASSERT_TRUE(api.Register(Context::Background(), "k", "PK=", "h"));
    EXPECT_EQ(coord.Last().target, c.want_target);
  }
}

TEST(ApiTest, TransportErrorsPassUnchangedAndAreNotPermanent) {
  std::string refused_url;
  {
    // The inner scope destroys the server but keeps its URL, so the next call meets an address
    // where nothing should be listening.
    RecordingServer gone;
    refused_url = gone.Url();
  }
  // The extra slash checks that the error quotes the normalised URL, without a double slash before
  // v1.
  ApiClient refused(refused_url + "/");
  auto r = refused.Register(Context::Background(), "k", "PK=", "h");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("Post \"" + refused_url + "/v1/register\": "))
      << r.error().Text();
  EXPECT_FALSE(Permanent(r.error()));

  // Without a scheme nothing can be sent; retrying stays the caller's choice.
  ApiClient schemeless("coord.test:8080");
  // The "coord.test" before the colon must not be taken for a scheme, hence the empty quotes in
  // the expected text.
  auto s = schemeless.Register(Context::Background(), "k", "PK=", "h");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "Post \"coord.test:8080/v1/register\": unsupported protocol scheme \"\"");
  EXPECT_FALSE(Permanent(s.error()));

  RecordingServer coord;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before the call makes the outcome certain: the error must still be recognisable as
  // ErrCanceled, and no request may reach the server.
  cancel();
  ApiClient api(coord.Url());
  auto c = api.Netmap(ctx, kNode, "tok");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrCanceled()));
  EXPECT_TRUE(coord.Requests().empty());
}

TEST(ApiTest, PermanentPhrases) {
  struct Case {
    std::optional<Error> err;
    bool want;
  };
  // Phrases match anywhere in the text, even behind a Wrap prefix, but with exact case: "IP range
  // is full" counts and "ip range is full" does not. Having no error at all is not permanent.
  const Case cases[] = {
      {std::nullopt, false},
      {Error("server: invalid auth key"), true},
      {Error("server: the IP range is full now"), true},
      {Error("server: no IP range"), true},
      {Error("server: invalid public key"), true},
      {Error::Wrap("register", Error("server: auth key expired")), true},
      {Error("server: Auth Key expired"), false},
      {Error("server: ip range is full"), false},
      {Error("server: No IP Range"), false},
      {Error("server: invalid Public Key"), false},
      {Error("server: 502 Bad Gateway"), false},
      {Error("Post \"http://x/v1/register\": connection refused"), false},
  };
  for (const auto& c : cases) {
    // The empty optional has no text to read, so it needs a label of its own.
    SCOPED_TRACE(c.err ? c.err->Text() : "no error");
    EXPECT_EQ(Permanent(c.err), c.want);
  }
}

}  // namespace
}  // namespace qv::client
