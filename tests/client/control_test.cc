#include "base/process.h"
#include "client/control_file.h"
#include "client/control_proof.h"
#include "client/control_server.h"
#include "client/status.h"
#include "testutil/raw_exchange.h"
#include "testutil/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files.h"

namespace qv::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A state folder of its own per test, removed afterwards.
struct StateDir : testutil::TempDir {
  std::string Config() const { return Join("client.json"); }
  std::string Control() const { return Join("control.json"); }
};

struct Reply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// One HTTP/1.1 exchange over a fresh connection, read until the server closes it.
Reply Exchange(const std::string& url, const std::string& method, const std::string& path,
               const std::string& auth, const std::string& extra_headers = "") {
  auto hostport = url.substr(std::string("http://").size());
  auto colon = hostport.find(':');
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address(hostport.substr(0, colon)),
                          static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1)))));
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + hostport +
                    "\r\nConnection: close\r\nContent-Length: 0\r\n";
  if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
  req += extra_headers;
  req += "\r\n";
  asio::write(s, asio::buffer(req));
  std::string all;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(all), ec);
  Reply r;
  auto end = all.find("\r\n\r\n");
  r.head = all.substr(0, end);
  r.body = end == std::string::npos ? "" : all.substr(end + 4);
  if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
  return r;
}

Status Example() {
  Status s;
  s.running = true;
  s.hostname = "desk";
  s.address = "10.7.0.2";
  s.cidr = "10.7.0.0/24";
  s.relay = "198.51.100.7:7000";
  s.public_endpoint = "203.0.113.9:41000";
  s.peers = {{"laptop", "10.7.0.3", "direct", "192.168.1.20:40000"},
             {"nas", "10.7.0.4", "relay", ""}};
  return s;
}

TEST(ControlTest, StatusJsonForm) {
  EXPECT_EQ(EncodeStatus(Example()),
            R"({"running":true,"hostname":"desk","address":"10.7.0.2","cidr":"10.7.0.0/24",)"
            R"("relay":"198.51.100.7:7000","public":"203.0.113.9:41000","peers":[{"hostname":)"
            R"("laptop","address":"10.7.0.3","path":"direct","endpoint":"192.168.1.20:40000"},)"
            R"({"hostname":"nas","address":"10.7.0.4","path":"relay"}]})"
            "\n");
  Status before = Example();
  before.public_endpoint.clear();
  before.peers.clear();
  before.hostname = "<a&b>";
  EXPECT_EQ(EncodeStatus(before),
            R"({"running":true,"hostname":"\u003ca\u0026b\u003e","address":"10.7.0.2",)"
            R"("cidr":"10.7.0.0/24","relay":"198.51.100.7:7000","peers":null})"
            "\n");
  // What status reads back: the same record, whatever the key case; null and absent peers
  // are an empty list.
  Status back;
  ASSERT_TRUE(DecodeJson(EncodeStatus(Example()), back).has_value());
  EXPECT_EQ(back, Example());
  for (const char* text : {R"({"ADDRESS":"10.7.0.2","peers":null,"extra":1})",
                           R"({"Address":"10.7.0.2"})", R"({"address":"10.7.0.2","peers":[]})"}) {
    Status s;
    ASSERT_TRUE(DecodeJson(text, s).has_value()) << text;
    EXPECT_EQ(s.address, "10.7.0.2");
    EXPECT_TRUE(s.peers.empty());
  }
}

// Example with every health figure filled in.
Status WithHealth() {
  Status s = Example();
  s.last_sync = "2026-12-18T02:38:05Z";
  s.sync_error = "server: 502 Bad Gateway";
  s.peers[0].handshake_age = 12;
  s.peers[0].rx_bytes = 0;
  s.peers[0].tx_bytes = 9'000'000'000;
  s.peers[0].direct_age = 3;
  s.peers[1].rx_bytes = 148;
  s.peers[1].tx_bytes = 92;
  return s;
}

TEST(ControlTest, StatusHealthKeys) {
  // After the keys an older record has, each left out when empty or none: a zero is a figure,
  // not an absence.
  EXPECT_EQ(EncodeStatus(WithHealth()),
            R"({"running":true,"hostname":"desk","address":"10.7.0.2","cidr":"10.7.0.0/24",)"
            R"("relay":"198.51.100.7:7000","public":"203.0.113.9:41000","peers":[{"hostname":)"
            R"("laptop","address":"10.7.0.3","path":"direct","endpoint":"192.168.1.20:40000",)"
            R"("handshakeAge":12,"rxBytes":0,"txBytes":9000000000,"directAge":3},)"
            R"({"hostname":"nas","address":"10.7.0.4","path":"relay","rxBytes":148,"txBytes":92}],)"
            R"("lastSync":"2026-12-18T02:38:05Z","syncError":"server: 502 Bad Gateway"})"
            "\n");
  Status back;
  ASSERT_TRUE(DecodeJson(EncodeStatus(WithHealth()), back).has_value());
  EXPECT_EQ(back, WithHealth());

  // A record from an agent that knows no health (the form above without its keys) reads back
  // with none of it; a newer one's unknown keys, of any type and at any level, are skipped.
  Status old;
  ASSERT_TRUE(DecodeJson(EncodeStatus(Example()), old).has_value());
  EXPECT_EQ(old, Example());
  EXPECT_FALSE(old.peers[0].handshake_age.has_value());
  EXPECT_TRUE(old.last_sync.empty());
  Status newer;
  ASSERT_TRUE(DecodeJson(R"({"address":"10.7.0.2","uptime":{"s":[1,2]},"peers":[{"hostname":)"
                         R"("laptop","rxBytes":7,"latency":1.5,"directAge":null,"x":"y"}],)"
                         R"("lastSync":"2026-12-18T02:38:05Z","next":[true]})",
                         newer)
                  .has_value());
  ASSERT_EQ(newer.peers.size(), 1u);
  EXPECT_EQ(newer.peers[0].rx_bytes, 7);
  EXPECT_FALSE(newer.peers[0].direct_age.has_value());
  EXPECT_EQ(newer.last_sync, "2026-12-18T02:38:05Z");
  // A figure of the wrong type is an error that names it.
  Status bad;
  auto r = DecodeJson(R"({"peers":[{"handshakeAge":"12"}]})", bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("peers[0].handshakeAge"));
}

TEST(ControlTest, StatusTimeIsRfc3339Utc) {
  using namespace std::chrono;
  struct Case {
    sys_seconds t;
    milliseconds extra;
    const char* want;
  };
  const Case cases[] = {
      {sys_days{1970y / January / 1}, 0ms, "1970-01-01T00:00:00Z"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s, 999ms, "2024-02-29T23:59:59Z"},
      {sys_days{2026y / December / 18} + 2h + 38min + 5s, 0ms, "2026-12-18T02:38:05Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatStatusTime(c.t + c.extra), c.want);
  }
}

TEST(ControlTest, ControlFileOperations) {
  StateDir dir;
  EXPECT_EQ(ControlPath(dir.Config()), dir.Control());
  EXPECT_EQ(ControlPath("client.json"), "control.json");

  // Missing file: the read error, and removing it is fine.
  auto missing = ReadControlUrl(dir.Config());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
  RemoveControl(dir.Config());

  ASSERT_TRUE(WriteControl(dir.Config(), "http://127.0.0.1:52000", "s3cret").has_value());
  std::string text;
  {
    // Closed again before the cases below rewrite the file: Windows cannot delete a file that
    // is still open without delete sharing.
    std::ifstream in(dir.Control(), std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(text, R"({"pid":)" + std::to_string(CurrentProcessId()) +
                      R"(,"url":"http://127.0.0.1:52000","secret":"s3cret"})"
                      "\n");
  auto c = ReadControl(dir.Config());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->pid, CurrentProcessId());
  auto url = ReadControlUrl(dir.Config());
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->url, "http://127.0.0.1:52000");
  EXPECT_EQ(url->secret, "s3cret");

  struct Case {
    std::string content, error;
  };
  const Case cases[] = {
      {R"({"pid":1,"url":"http://127.0.0.1:1"})", ""},  // an older agent's file: no secret
      {R"({"pid":1})", "empty control url"},
      {R"({"pid":1,"url":""})", "empty control url"},
      {"", "json"},
      {"not json", "json"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.content);
    ASSERT_TRUE(WriteFileOwnerOnly(dir.Control(), cs.content).has_value());
    auto r = ReadControlUrl(dir.Config());
    if (cs.error.empty()) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->secret, "");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().Text(), StartsWith(cs.error));
    }
  }
  ForgetControl(dir.Config());
  EXPECT_FALSE(std::filesystem::exists(dir.Control()));
}

struct ServerFixture {
  StateDir dir;
  std::vector<std::string> log;
  std::mutex log_mu;
  std::atomic<int> stops{0};
  std::unique_ptr<ControlServer> server;
  std::string url, auth;

  explicit ServerFixture(std::chrono::milliseconds header_limit = std::chrono::seconds(5)) {
    ControlHandlers h;
    h.status = [] { return Example(); };
    h.stop = [this] { ++stops; };
    h.log = [this](const std::string& m) {
      std::lock_guard lock(log_mu);
      log.push_back(m);
    };
    server = ControlServer::Start(dir.Config(), std::move(h), header_limit);
    if (!server) return;
    auto ctl = ReadControlUrl(dir.Config());
    EXPECT_TRUE(ctl.has_value());
    url = ctl->url;
    auth = "Bearer " + ctl->secret;
  }
};

TEST(ControlTest, RoutesAnswerOnlyWithTheSecret) {
  ServerFixture f;
  ASSERT_NE(f.server, nullptr);
  EXPECT_EQ(f.url, f.server->Url());
  EXPECT_THAT(f.url, StartsWith("http://127.0.0.1:"));
  EXPECT_EQ(f.auth.size(), std::string("Bearer ").size() + 64);  // 256 bits in hex

  auto get = Exchange(f.url, "GET", "/status", f.auth);
  EXPECT_EQ(get.status, 200);
  EXPECT_THAT(get.head, HasSubstr("Content-Type: application/json"));
  EXPECT_EQ(get.body, EncodeStatus(Example()));
  auto head = Exchange(f.url, "HEAD", "/status", f.auth);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  struct Case {
    std::string method, path, auth;
    int status;
  };
  const Case cases[] = {
      {"POST", "/status", f.auth, 405},
      {"GET", "/shutdown", f.auth, 405},
      {"PUT", "/shutdown", f.auth, 405},
      {"GET", "/status/", f.auth, 404},
      {"GET", "/", f.auth, 404},
      {"GET", "/status", "", 403},
      {"POST", "/shutdown", "", 403},
      {"GET", "/status", "Bearer wrong", 403},
      {"GET", "/status", f.auth + "0", 403},
      {"POST", "/shutdown", "Basic " + f.auth.substr(7), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.auth.substr(0, 12));
    EXPECT_EQ(Exchange(f.url, c.method, c.path, c.auth).status, c.status);
  }
  EXPECT_EQ(f.stops.load(), 0);

  auto down = Exchange(f.url, "POST", "/shutdown", f.auth);
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, "stopping\n");
  EXPECT_THAT(down.head, HasSubstr("Content-Type: text/plain; charset=utf-8"));
  f.server->Shutdown(std::chrono::seconds(2));
  EXPECT_EQ(f.stops.load(), 1);
  // The listener is closed.
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  auto port = static_cast<uint16_t>(std::stoi(f.url.substr(f.url.rfind(':') + 1)));
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(f.log.empty());
}

// The value of a header in a reply's head, "" when absent.
std::string HeaderOf(const Reply& r, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  auto at = r.head.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return r.head.substr(at, r.head.find("\r\n", at) - at);
}

TEST(ControlTest, AnswersProveTheSecretWithoutBeingGivenIt) {
  ServerFixture f;
  ASSERT_NE(f.server, nullptr);
  const std::string secret = f.auth.substr(std::string("Bearer ").size());
  auto challenge = NewChallenge();
  ASSERT_TRUE(challenge.has_value());
  const std::string ask = "Quorvane-Challenge: " + *challenge + "\r\n";

  struct Case {
    std::string method, path, auth, extra;
    int status;
    bool proven;
  };
  const Case cases[] = {
      {"GET", "/status", "", ask, 403, true},  // how status and down ask first
      {"GET", "/status", f.auth, ask, 200, true},
      {"POST", "/shutdown", "Bearer wrong", ask, 403, true},
      {"PUT", "/status", f.auth, ask, 405, true},
      {"GET", "/other", f.auth, ask, 404, false},
      {"GET", "/status", "", "", 403, false},
      {"GET", "/status", "", "Quorvane-Challenge: 00ff\r\n", 403, false},
      {"GET", "/status", "", "Quorvane-Challenge: " + std::string(64, 'x') + "\r\n", 403, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.auth.substr(0, 12) + " " + c.extra);
    Reply r = Exchange(f.url, c.method, c.path, c.auth, c.extra);
    EXPECT_EQ(r.status, c.status);
    const std::string proof = HeaderOf(r, "Quorvane-Proof");
    EXPECT_EQ(!proof.empty(), c.proven) << r.head;
    if (!c.proven) continue;
    EXPECT_TRUE(VerifyProof(secret, *challenge, proof));
    // Bound to the secret and to this challenge: another secret, or an asker with a fresh
    // challenge, is not convinced by it.
    EXPECT_FALSE(VerifyProof(std::string(64, '0'), *challenge, proof));
    auto other = NewChallenge();
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(VerifyProof(secret, *other, proof));
  }
  // Without a secret nothing is proven either way.
  EXPECT_FALSE(ProveChallenge("", *challenge).has_value());
  EXPECT_FALSE(VerifyProof("", *challenge, std::string(64, '0')));
  EXPECT_EQ(f.stops.load(), 0);
}

TEST(ControlTest, HeadersMustArriveWithinTheLimit) {
  ServerFixture f(std::chrono::milliseconds(300));
  ASSERT_NE(f.server, nullptr);
  auto port = static_cast<uint16_t>(std::stoi(f.url.substr(f.url.rfind(':') + 1)));
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(std::string("GET /status HTTP/1.1\r\n")));  // never finished
  auto start = std::chrono::steady_clock::now();
  std::string rest;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(rest), ec);  // until the server closes
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_EQ(f.stops.load(), 0);
}

uint16_t PortOf(const std::string& url) {
  return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Sends raw bytes and gives back what the server sends until it closes the connection or the
// time passes, whichever comes first.
std::string RawExchange(const std::string& url, const std::string& bytes,
                        std::chrono::milliseconds within = std::chrono::seconds(5)) {
  return testutil::RawExchange(PortOf(url), bytes, within);
}

// Requests the endpoint refuses are answered from their headers: a body announced and never
// sent is not waited for. Bodies beyond a few KiB are refused even with the secret.
TEST(ControlTest, RefusalsComeBeforeTheBody) {
  ServerFixture f;
  ASSERT_NE(f.server, nullptr);
  struct Case {
    std::string request;
    std::string status_line;
  };
  const std::string big = "Content-Length: 1000000\r\n\r\n";
  const Case cases[] = {
      {"POST /shutdown HTTP/1.1\r\nHost: h\r\n" + big, "HTTP/1.1 403"},
      {"POST /shutdown HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer wrong\r\n" + big,
       "HTTP/1.1 403"},
      {"GET /elsewhere HTTP/1.1\r\nHost: h\r\nAuthorization: " + f.auth + "\r\n" + big,
       "HTTP/1.1 404"},
      {"POST /shutdown HTTP/1.1\r\nHost: h\r\nAuthorization: " + f.auth +
           "\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'),
       "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 30));
    EXPECT_THAT(RawExchange(f.url, c.request), StartsWith(c.status_line));
  }
  EXPECT_EQ(f.stops.load(), 0);
}

// 1,000 hostile connections at once, of every kind that used to hold a connection (silent,
// headers that never end, a body announced and never sent, a wrong secret on a kept-alive
// connection), and held open by the attacker: the endpoint still answers its owner, and
// never holds more than its cap of them.
TEST(ControlTest, StatusAnswersThroughAFloodOfHostileConnections) {
  ServerFixture f;
  ASSERT_NE(f.server, nullptr);
  const std::string kinds[] = {
      "",
      "GET /status HTTP/1.1\r\nHost: h\r\n",
      "POST /shutdown HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n",
      "GET /status HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer guess\r\n\r\n",
  };
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> hostile;
  for (int i = 0; i < 1000; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    boost::system::error_code ec;
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), PortOf(f.url)), ec);
    ASSERT_FALSE(ec) << i << ": " << ec.message();
    asio::write(*s, asio::buffer(kinds[i % 4]), ec);  // a refused one may fail; no matter
    hostile.push_back(std::move(s));
  }

  auto reply = RawExchange(f.url,
                           "GET /status HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                           "Authorization: " +
                               f.auth + "\r\n\r\n",
                           std::chrono::seconds(10));
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(reply, ::testing::EndsWith("\r\n\r\n" + EncodeStatus(Example())));

  // How many of the hostile connections the server still holds; it closes the others soon
  // after it accepts them, so this is looked at until it settles under the cap.
  auto still_open = [&] {
    size_t open = 0;
    for (auto& s : hostile) {
      if (!s->is_open()) continue;
      s->non_blocking(true);
      std::array<char, 512> sink{};
      boost::system::error_code ec;
      while (!ec) s->read_some(asio::buffer(sink), ec);
      if (ec == asio::error::would_block) {
        ++open;
      } else {
        s->close(ec);
      }
    }
    return open;
  };
  size_t open = still_open();
  for (int i = 0; i < 100 && open > kControlMaxConnections; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    open = still_open();
  }
  EXPECT_LE(open, kControlMaxConnections);
  EXPECT_EQ(f.stops.load(), 0);
}

TEST(ControlTest, UnwritableControlFileMeansNoEndpoint) {
  StateDir dir;
  std::vector<std::string> log;
  ControlHandlers h;
  h.status = [] { return Status{}; };
  h.stop = [] {};
  h.log = [&](const std::string& m) { log.push_back(m); };
  // The state folder does not exist, so the control file cannot be written.
  auto server = ControlServer::Start(dir.Config() + "/missing/client.json", std::move(h),
                                     std::chrono::seconds(5));
  EXPECT_EQ(server, nullptr);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], StartsWith("local control: "));
}

}  // namespace
}  // namespace qv::client
