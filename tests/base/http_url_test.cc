#include <gtest/gtest.h>

#include "base/http.h"
#include "base/http_client.h"

namespace qv {
namespace {

TEST(HttpUrlTest, Parse) {
  struct Case {
    std::string url;
    std::string scheme, host;
    uint16_t port;
    std::string path;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/netmap?node=ab#frag", "http", "127.0.0.1", 8080,
       "/v1/netmap?node=ab"},
      {"HTTP://Coord.Test", "http", "Coord.Test", 80, "/"},
      {"https://coord.test/", "https", "coord.test", 443, "/"},
      {"http://coord.test:/x", "http", "coord.test", 80, "/x"},
      {"http://coord.test?q=1", "http", "coord.test", 80, "/?q=1"},
      {"http://[::1]:9/x", "http", "::1", 9, "/x"},
      {"http://h:0080/", "http", "h", 80, "/"},
      {"http://h:65535/", "http", "h", 65535, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseHttpUrl(c.url);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
  }
  for (const char* bad :
       {"", "coord.test:80/x", "ftp://h/", "http://", "http://h:0/", "http://h:x/", "http://[::1/",
        "http://h/\t", "http://u@h/", "http://h:65536/", "http://h:+80/", "http://h:-1/",
        "http://h: 80/", "http://h:99999999999999999999/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseHttpUrl(bad));
  }
}

TEST(HttpUrlTest, ResolveRedirectTargets) {
  struct Case {
    std::string base, ref, want;
  };
  const Case cases[] = {
      {"http://a:1/x/y?q", "https://b/z", "https://b/z"},
      {"http://a:1/x/y?q", "//b:2/z", "http://b:2/z"},
      {"http://a:1/x/y?q", "/z?r", "http://a:1/z?r"},
      {"http://a:1/x/y?q", "z", "http://a:1/x/z"},
      {"http://a:1/x/y?q", "../z", "http://a:1/z"},
      {"http://a:1/x/y?q", "./z/", "http://a:1/x/z/"},
      {"http://a:1/x/y?q", "?r", "http://a:1/x/y?r"},
      {"http://a:1/x/y?q", "z#frag", "http://a:1/x/z"},
      {"http://a:1", "z", "http://a:1/z"},
      {"http://a:1/x/y", "../../../z", "http://a:1/z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.ref);
    EXPECT_EQ(ResolveHttpUrl(c.base, c.ref), c.want);
  }
}

TEST(HttpUrlTest, ExchangeNameHidesPasswords) {
  EXPECT_EQ(HttpExchangeName("POST", "http://h/v1/register"), "Post \"http://h/v1/register\"");
  EXPECT_EQ(HttpExchangeName("get", "http://u:secret@h/x"), "Get \"http://u:xxxxx@h/x\"");
  EXPECT_EQ(HttpExchangeName("DELETE", "http://u@h/"), "Delete \"http://u@h/\"");
}

}  // namespace
}  // namespace qv
