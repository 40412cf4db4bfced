#include "devserver/coordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/encoding.h"
#include "base/json.h"
#include "client/api.h"
#include "records/types.h"
#include "testutil/raw_exchange.h"

namespace qv::devserver {
namespace {

using ::testing::HasSubstr;

std::string Key(uint8_t n) {
  std::array<uint8_t, 32> k{};
  k.fill(n);
  return Base64Encode(k);
}

std::string RegisterBody(const std::string& auth, const std::string& key, const std::string& host) {
  JsonWriter w;
  w.BeginObject()
      .Key("authKey")
      .String(auth)
      .Key("publicKey")
      .String(key)
      .Key("hostname")
      .String(host)
      .End();
  return std::move(w).Take();
}

struct Fixture {
  FakeClock clock;
  std::unique_ptr<Coordinator> c;

  explicit Fixture(std::string range = "10.7.0.0/24", std::string state = "") {
    CoordinatorConfig cfg;
    cfg.auth_keys = {"key-one", "key-two"};
    cfg.range = std::move(range);
    cfg.relay = "127.0.0.1:7000";
    cfg.state_path = std::move(state);
    cfg.node_timeout = std::chrono::seconds(30);
    cfg.clock = &clock;
    auto made = Coordinator::New(cfg);
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    c = std::move(*made);
  }

  records::RegisterResponse Register(uint8_t key, const std::string& host = "h") {
    auto reply = c->Handle("POST", "/v1/register", "", RegisterBody("key-two", Key(key), host));
    EXPECT_EQ(reply.status, 200) << reply.body;
    records::RegisterResponse r;
    EXPECT_TRUE(DecodeJson(reply.body, r).has_value());
    return r;
  }

  records::NetmapResponse Netmap(const records::RegisterResponse& r) {
    auto reply = c->Handle("GET", "/v1/netmap?node=" + r.node_id, "Bearer " + r.token, "");
    EXPECT_EQ(reply.status, 200) << reply.body;
    records::NetmapResponse m;
    EXPECT_TRUE(DecodeJson(reply.body, m).has_value());
    return m;
  }
};

TEST(CoordinatorTest, RegistrationRefusalsCarryThePermanentPhrases) {
  struct Case {
    std::string range, auth, key;
    int status;
    std::string phrase;
  };
  const Case cases[] = {
      {"10.7.0.0/24", "wrong", Key(1), 403, "auth key"},
      {"10.7.0.0/24", "", Key(1), 403, "auth key"},
      {"10.7.0.0/24", "key-one", "AAAA", 400, "invalid public key"},
      {"10.7.0.0/24", "key-one", Key(1) + "x", 400, "invalid public key"},
      {"", "key-one", Key(1), 503, "no IP range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase + " " + c.auth);
    Fixture f(c.range);
    auto reply = f.c->Handle("POST", "/v1/register", "", RegisterBody(c.auth, c.key, "h"));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_THAT(reply.body, HasSubstr("\"error\":\""));
    EXPECT_THAT(reply.body, HasSubstr(c.phrase));
    EXPECT_EQ(f.c->NodeCount(), 0u);
  }
  Fixture f;
  EXPECT_EQ(f.c->Handle("POST", "/v1/register", "", "{not json").status, 400);
}

TEST(CoordinatorTest, AddressesSkipNetworkAndBroadcastUntilFull) {
  Fixture f("10.9.0.4/30");  // two usable addresses: .5 and .6
  auto a = f.Register(1);
  auto b = f.Register(2);
  EXPECT_EQ(a.address, "10.9.0.5");
  EXPECT_EQ(b.address, "10.9.0.6");
  EXPECT_EQ(a.cidr, "10.9.0.4/30");
  EXPECT_EQ(a.relay, "127.0.0.1:7000");
  auto full = f.c->Handle("POST", "/v1/register", "", RegisterBody("key-one", Key(3), "h"));
  EXPECT_EQ(full.status, 503);
  EXPECT_THAT(full.body, HasSubstr("IP range is full"));
  // A known key still gets in when the range is full.
  EXPECT_EQ(f.Register(1).address, "10.9.0.5");
}

TEST(CoordinatorTest, SameKeyKeepsIdAndAddressWithAFreshToken) {
  Fixture f;
  auto first = f.Register(1, "desk");
  EXPECT_EQ(first.node_id.size(), 32u);
  EXPECT_EQ(first.node_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto other = f.Register(2);
  EXPECT_NE(other.node_id, first.node_id);
  EXPECT_NE(other.token, first.token);

  auto again = f.Register(1, "desk2");
  EXPECT_EQ(again.node_id, first.node_id);
  EXPECT_EQ(again.address, first.address);
  EXPECT_NE(again.token, first.token);
  EXPECT_EQ(f.c->NodeCount(), 2u);

  // Only the current token opens the map and the relay session.
  auto id = *frame::ParseId(first.node_id);
  EXPECT_EQ(
      f.c->Handle("GET", "/v1/netmap?node=" + first.node_id, "Bearer " + first.token, "").status,
      401);
  EXPECT_EQ(f.c->RelayToken(id), again.token);
  EXPECT_EQ(f.c->RelayToken(*frame::ParseId(other.node_id)), other.token);
  EXPECT_EQ(f.c->RelayToken(frame::NodeId{}), std::nullopt);
  EXPECT_EQ(f.Netmap(again).peers.at(0).hostname, "h");
  EXPECT_EQ(f.Netmap(other).peers.at(0).hostname, "desk2");
}

TEST(CoordinatorTest, MapAndEndpointsNeedTheNodesBearerToken) {
  Fixture f;
  auto a = f.Register(1);
  auto b = f.Register(2);
  const std::string map = "/v1/netmap?node=" + a.node_id;
  const std::string eps = "/v1/endpoints?node=" + a.node_id;
  const std::string body = R"({"public":"203.0.113.9:41000","local":[]})";
  for (const std::string& auth : std::vector<std::string>{
           "", "Bearer", "Bearer ", "Bearer " + b.token, "bearer " + a.token, a.token}) {
    SCOPED_TRACE(auth);
    EXPECT_EQ(f.c->Handle("GET", map, auth, "").status, 401);
    EXPECT_EQ(f.c->Handle("POST", eps, auth, body).status, 401);
  }
  EXPECT_EQ(f.c->Handle("GET", "/v1/netmap?node=" + b.node_id, "Bearer " + a.token, "").status,
            401);
  EXPECT_EQ(f.c->Handle("GET", "/v1/netmap", "Bearer " + a.token, "").status, 401);
  EXPECT_EQ(f.c->Handle("POST", eps, "Bearer " + a.token, body).status, 204);
  EXPECT_EQ(f.c->Handle("POST", eps, "Bearer " + a.token, "[1]").status, 400);
  EXPECT_EQ(f.c->Handle("GET", "/v1/register", "", "").status, 405);
  EXPECT_EQ(f.c->Handle("POST", map, "Bearer " + a.token, "").status, 405);
  EXPECT_EQ(f.c->Handle("GET", "/v1/other", "", "").status, 404);
}

TEST(CoordinatorTest, MapListsEveryOtherNodeWithItsEndpoints) {
  Fixture f;
  auto a = f.Register(1, "desk");
  auto b = f.Register(2, "laptop");
  auto c = f.Register(3, "nas");
  ASSERT_EQ(f.c->Handle("POST", "/v1/endpoints?node=" + b.node_id, "Bearer " + b.token,
                        R"({"public":"203.0.113.9:41000",)"
                        R"("local":["198.18.0.2:41000","[::1]:5","bad","198.18.1.2:41000"]})")
                .status,
            204);
  auto m = f.Netmap(a);
  EXPECT_EQ(m.cidr, "10.7.0.0/24");
  EXPECT_EQ(m.relay, "127.0.0.1:7000");
  EXPECT_EQ(m.self.node_id, a.node_id);
  EXPECT_EQ(m.self.hostname, "desk");
  ASSERT_EQ(m.peers.size(), 2u);
  EXPECT_EQ(m.peers[0].node_id, b.node_id);
  EXPECT_EQ(m.peers[0].hostname, "laptop");
  EXPECT_EQ(m.peers[0].public_key, Key(2));
  EXPECT_EQ(m.peers[0].address, b.address);
  EXPECT_EQ(m.peers[0].public_endpoint, "203.0.113.9:41000");
  EXPECT_EQ(m.peers[0].local, (std::vector<std::string>{"198.18.0.2:41000", "198.18.1.2:41000"}));
  EXPECT_EQ(m.peers[1].node_id, c.node_id);
  EXPECT_EQ(m.peers[1].public_endpoint, "");
  // The wire form leaves out empty endpoints.
  auto raw = f.c->Handle("GET", "/v1/netmap?node=" + b.node_id, "Bearer " + b.token, "").body;
  EXPECT_THAT(raw, HasSubstr("\"address\":\"" + c.address + "\"}"));
}

TEST(CoordinatorTest, SilentNodesDropOutOfTheMapUntilHeardFromAgain) {
  Fixture f;
  auto a = f.Register(1);
  auto b = f.Register(2);
  f.clock.Advance(std::chrono::seconds(20));
  EXPECT_EQ(f.Netmap(a).peers.size(), 1u);  // a is heard from; b is 20 s quiet
  f.clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(f.Netmap(a).peers.size(), 0u);  // b: 30 s
  EXPECT_EQ(f.Netmap(b).peers.size(), 1u);  // b asks again, a is fresh
  EXPECT_EQ(f.Netmap(a).peers.size(), 1u);
}

TEST(CoordinatorTest, AuthKeysHaveAMinimumLength) {
  struct Case {
    std::vector<std::string> keys;
    std::string error;  // "" when accepted
  };
  const Case cases[] = {
      {{"123456"}, ""},
      {{"demo-key", "12345"}, "an auth key must have at least 6 characters"},
      {{""}, "an auth key must have at least 6 characters"},
      {{}, "at least one auth key is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.empty() ? "none" : c.keys.back());
    CoordinatorConfig cfg;
    cfg.auth_keys = c.keys;
    cfg.range = "10.7.0.0/24";
    auto made = Coordinator::New(cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(made) << made.error().Text();
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().Text(), c.error);
    }
  }
}

TEST(CoordinatorTest, AWrongAuthKeyMakesItsAddressPause) {
  Fixture f;
  const Ipv4 guesser{{198, 51, 100, 7}}, other{{198, 51, 100, 8}};
  auto reg = [&](const std::string& auth, uint8_t key, Ipv4 from) {
    return f.c->Handle("POST", "/v1/register", "", RegisterBody(auth, Key(key), "h"), from);
  };
  EXPECT_EQ(reg("guess-1", 1, guesser).status, 403);
  // Until the pause is over, the address is not even looked at, the right key included; the
  // answer does not read as a wrong key, so a real client there tries again.
  auto paused = reg("key-one", 1, guesser);
  EXPECT_EQ(paused.status, 429);
  EXPECT_THAT(paused.body, ::testing::Not(HasSubstr("auth key")));
  auto pre = f.c->Precheck("POST", "/v1/register", "", guesser);
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 429);
  f.clock.Advance(kFailedRegistrationPause - std::chrono::milliseconds(1));
  EXPECT_EQ(reg("guess-2", 1, guesser).status, 429);
  // Other addresses are not held up.
  EXPECT_EQ(reg("key-one", 2, other).status, 200);
  f.clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(f.c->Precheck("POST", "/v1/register", "", guesser));
  EXPECT_EQ(reg("key-one", 1, guesser).status, 200);
  // A right key does not start a pause.
  EXPECT_EQ(reg("key-two", 3, guesser).status, 200);
  EXPECT_EQ(f.c->NodeCount(), 3u);
}

std::string KeyN(int n) {
  std::array<uint8_t, 32> k{};
  k[0] = static_cast<uint8_t>(n);
  k[1] = static_cast<uint8_t>(n >> 8);
  k[2] = 0x5a;
  return Base64Encode(k);
}

// With every node at its largest (a hostname of 253 bytes that each take six to escape, all
// endpoints at their longest), a full mesh's map still fits what a client reads and decodes;
// one node more is refused at registration.
TEST(CoordinatorTest, MeshIsCappedSoAMapFitsWhatAClientReads) {
  Fixture f("10.7.0.0/16");
  const std::string host(253, '\x01');
  std::string endpoints = R"({"public":"255.255.255.255:65535","local":[)";
  for (int i = 0; i < 32; ++i) endpoints += std::string(i ? "," : "") + "\"255.255.255.255:65535\"";
  endpoints += "]}";
  records::RegisterResponse first;
  for (size_t i = 0; i < kMaxNodes; ++i) {
    auto reply = f.c->Handle("POST", "/v1/register", "",
                             RegisterBody("key-one", KeyN(static_cast<int>(i)), host));
    ASSERT_EQ(reply.status, 200) << i << " " << reply.body;
    records::RegisterResponse r;
    ASSERT_TRUE(DecodeJson(reply.body, r));
    if (i == 0) first = r;
    ASSERT_EQ(f.c->Handle("POST", "/v1/endpoints?node=" + r.node_id, "Bearer " + r.token, endpoints)
                  .status,
              204);
  }
  auto over = f.c->Handle("POST", "/v1/register", "",
                          RegisterBody("key-one", KeyN(static_cast<int>(kMaxNodes)), "h"));
  EXPECT_EQ(over.status, 503);
  EXPECT_THAT(over.body, HasSubstr("mesh is full: at most 256 nodes"));
  EXPECT_EQ(f.c->NodeCount(), kMaxNodes);
  // A node already known still registers again.
  auto again = f.c->Handle("POST", "/v1/register", "", RegisterBody("key-one", KeyN(0), host));
  ASSERT_EQ(again.status, 200);
  records::RegisterResponse r;
  ASSERT_TRUE(DecodeJson(again.body, r));
  EXPECT_EQ(r.node_id, first.node_id);
  auto map = f.c->Handle("GET", "/v1/netmap?node=" + r.node_id, "Bearer " + r.token, "");
  ASSERT_EQ(map.status, 200);
  EXPECT_LE(map.body.size(), client::kApiMaxAnswer);
  records::NetmapResponse m;
  auto decoded = DecodeJson(map.body, m);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  ASSERT_EQ(m.peers.size(), kMaxNodes - 1);
  EXPECT_EQ(m.peers.back().hostname, host);
  EXPECT_EQ(m.peers.back().local.size(), 32u);
}

TEST(CoordinatorTest, StateWithMoreNodesThanTheCapIsRefused) {
  auto dir =
      std::filesystem::temp_directory_path() /
      ("qv-coordinator-cap-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string state = (dir / "nodes.json").string();
  {
    JsonWriter w;
    w.BeginObject().Key("nodes").BeginArray();
    for (size_t i = 0; i <= kMaxNodes; ++i) {
      char id[33];
      std::snprintf(id, sizeof id, "%032zx", i + 1);
      w.BeginObject()
          .Key("nodeId")
          .String(id)
          .Key("publicKey")
          .String(KeyN(static_cast<int>(i)))
          .Key("address")
          .String("10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1))
          .End();
    }
    w.End().End();
    std::ofstream(state) << w.str();
  }
  CoordinatorConfig cfg;
  cfg.auth_keys = {"key-one"};
  cfg.range = "10.7.0.0/16";
  cfg.state_path = state;
  auto made = Coordinator::New(cfg);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "state " + state + ": more than 256 nodes");
  std::filesystem::remove_all(dir);
}

// Over HTTP, a node route with a wrong token is answered from the headers: the body it
// announces is never waited for. Bodies beyond the limit are refused.
TEST(CoordinatorTest, ServerAnswersAWrongTokenBeforeTheBody) {
  Fixture f;
  auto a = f.Register(1);
  auto srv = ServeCoordinator(*f.c, Ipv4AddrPort{Ipv4{{127, 0, 0, 1}}, 0});
  ASSERT_TRUE(srv) << srv.error().Text();
  auto exchange = [&](const std::string& request) {
    return testutil::RawExchange((*srv)->Addr().port, request);
  };
  const std::string eps = "POST /v1/endpoints?node=" + a.node_id + " HTTP/1.1\r\nHost: h\r\n";
  auto wrong = exchange(eps + "Authorization: Bearer nope\r\nContent-Length: 60000\r\n\r\n");
  EXPECT_THAT(wrong, ::testing::StartsWith("HTTP/1.1 401"));
  auto big = exchange(eps + "Authorization: Bearer " + a.token +
                      "\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, ' '));
  EXPECT_THAT(big, ::testing::StartsWith("HTTP/1.1 413"));
  auto ok = exchange(eps + "Authorization: Bearer " + a.token +
                     "\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_THAT(ok, ::testing::StartsWith("HTTP/1.1 204"));
}

// One member's padded endpoints must not cost the others their maps: every endpoint is
// refused or stored canonically, so a full mesh's map stays within what a client reads, and a
// member joining later shows in every other member's map (read as the client reads it).
TEST(CoordinatorTest, PaddedEndpointsAreRefusedOrStoredCanonically) {
  auto dir = std::filesystem::temp_directory_path() /
             ("qv-coordinator-padded-" +
              std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string state = (dir / "nodes.json").string();
  Fixture f("10.7.0.0/24", state);
  auto srv =
      ServeCoordinator(*f.c, Ipv4AddrPort{Ipv4{{127, 0, 0, 1}}, 0}, CoordinatorServerOptions());
  ASSERT_TRUE(srv) << srv.error().Text();
  client::ApiClient api("http://" + (*srv)->Addr().ToString());

  // Twenty members, each reporting a public endpoint padded to nearly the largest body the
  // coordinator takes, and local ones padded within five digits.
  constexpr int kMembers = 20;
  std::vector<records::RegisterResponse> members;
  for (int i = 0; i < kMembers; ++i) {
    members.push_back(f.Register(static_cast<uint8_t>(i + 1)));
    const std::string n = std::to_string(i + 1);
    auto r = api.Endpoints(Context::Background(), members.back().node_id, members.back().token,
                           "198.18.0." + n + ":" + std::string(60000, '0') + "41000",
                           {"198.18.1." + n + ":00080", "198.18.2." + n + ":0000000080"});
    ASSERT_TRUE(r) << r.error().Text();
  }
  auto late = f.Register(99);
  for (const auto& m : members) {
    SCOPED_TRACE(m.node_id);
    auto map = api.Netmap(Context::Background(), m.node_id, m.token);
    ASSERT_TRUE(map) << map.error().Text().substr(0, 300);
    ASSERT_EQ(map->peers.size(), static_cast<size_t>(kMembers));
    EXPECT_EQ(map->peers.back().node_id, late.node_id);
    for (const auto& p : map->peers) {
      EXPECT_EQ(p.public_endpoint, "");
      if (p.node_id != late.node_id) {
        ASSERT_EQ(p.local.size(), 1u);
        EXPECT_THAT(p.local[0], ::testing::AllOf(::testing::StartsWith("198.18.1."),
                                                 ::testing::EndsWith(":80")));
      }
    }
  }
  // The state file holds the canonical forms too.
  EXPECT_LT(std::filesystem::file_size(state), 32u * 1024);
  std::filesystem::remove_all(dir);
}

TEST(CoordinatorTest, StateFileKeepsNodesAcrossARestart) {
  auto dir =
      std::filesystem::temp_directory_path() /
      ("qv-coordinator-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string state = (dir / "nodes.json").string();
  records::RegisterResponse a, b;
  {
    Fixture f("10.7.0.0/24", state);
    a = f.Register(1, "desk");
    b = f.Register(2, "laptop");
    ASSERT_EQ(f.c->Handle("POST", "/v1/endpoints?node=" + b.node_id, "Bearer " + b.token,
                          R"({"public":"203.0.113.9:41000","local":["198.18.0.2:41000"]})")
                  .status,
              204);
  }
  Fixture f("10.7.0.0/24", state);
  EXPECT_EQ(f.c->NodeCount(), 2u);
  // The token of the last run still works, and the same key keeps its id and address.
  auto m = f.Netmap(a);
  ASSERT_EQ(m.peers.size(), 1u);
  EXPECT_EQ(m.peers[0].node_id, b.node_id);
  EXPECT_EQ(m.peers[0].hostname, "laptop");
  // So do the endpoints it last reported: before its next report, the others would otherwise
  // see it with no candidates and drop their direct paths to it.
  EXPECT_EQ(m.peers[0].public_endpoint, "203.0.113.9:41000");
  EXPECT_EQ(m.peers[0].local, std::vector<std::string>{"198.18.0.2:41000"});
  auto again = f.Register(2);
  EXPECT_EQ(again.node_id, b.node_id);
  EXPECT_EQ(again.address, b.address);
  // A new node does not get an address that a stored one holds.
  auto c = f.Register(3);
  EXPECT_NE(c.address, a.address);
  EXPECT_NE(c.address, b.address);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::devserver
