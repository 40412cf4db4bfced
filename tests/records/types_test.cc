#include "records/types.h"

#include <gtest/gtest.h>

namespace qv::records {
namespace {

TEST(ControlTypesTest, WritesCompactJsonInDeclaredOrder) {
  struct Case {
    std::string got;
    std::string want;
  };
  Peer full{
      "0123456789abcdef0123456789abcdef",      "laptop", "PK=", "10.7.0.3", "203.0.113.9:41000",
      {"192.168.1.20:40000", "10.0.0.5:40000"}};
  Peer bare{"ff", "nas", "PK2=", "10.7.0.4", "", {}};
  const Case cases[] = {
      {EncodeJson(RegisterRequest{"tskey-<&>", "PK=", "desk"}),
       R"({"authKey":"tskey-\u003c\u0026\u003e","publicKey":"PK=","hostname":"desk"})"},
      {EncodeJson(RegisterRequest{}), R"({"authKey":"","publicKey":"","hostname":""})"},
      {EncodeJson(RegisterResponse{"id", "tok", "10.7.0.2", "10.7.0.0/24", "relay.example:7000"}),
       R"({"nodeId":"id","token":"tok","address":"10.7.0.2","cidr":"10.7.0.0/24",)"
       R"("relay":"relay.example:7000"})"},
      {EncodeJson(full),
       R"({"nodeId":"0123456789abcdef0123456789abcdef","hostname":"laptop","publicKey":"PK=",)"
       R"("address":"10.7.0.3","public":"203.0.113.9:41000",)"
       R"("local":["192.168.1.20:40000","10.0.0.5:40000"]})"},
      {EncodeJson(bare),
       R"({"nodeId":"ff","hostname":"nas","publicKey":"PK2=","address":"10.7.0.4"})"},
      {EncodeJson(NetmapResponse{"10.7.0.0/24", "r:1", bare, {bare, bare}}),
       R"({"cidr":"10.7.0.0/24","relay":"r:1","self":)" + EncodeJson(bare) + R"(,"peers":[)" +
           EncodeJson(bare) + "," + EncodeJson(bare) + "]}"},
      {EncodeJson(NetmapResponse{}),
       R"({"cidr":"","relay":"","self":{"nodeId":"","hostname":"","publicKey":"","address":""},)"
       R"("peers":[]})"},
      // Before any public address is known and without local addresses: both keys, [] not null.
      {EncodeJson(EndpointsRequest{}), R"({"public":"","local":[]})"},
      {EncodeJson(EndpointsRequest{"203.0.113.9:41000", {"192.168.1.20:40000"}}),
       R"({"public":"203.0.113.9:41000","local":["192.168.1.20:40000"]})"},
      {EncodeJson(ErrorResponse{"invalid auth key"}), R"({"error":"invalid auth key"})"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].got, cases[i].want);
  }
}

TEST(ControlTypesTest, ReadsNetmapWithOptionalParts) {
  NetmapResponse m;
  auto r = DecodeJson(R"({"CIDR":"10.7.0.0/24","relay":"r:1","extra":[1,{}],
      "self":{"nodeId":"aa","local":null},
      "peers":[{"NodeId":"bb","hostname":"laptop","publicKey":"PK=","address":"10.7.0.3",
                "public":"203.0.113.9:41000","local":["192.168.1.20:40000"]},
               {"nodeId":"cc","hostname":"nas","publicKey":"PK2=","address":"10.7.0.4"}]})",
                      m);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(m.cidr, "10.7.0.0/24");
  EXPECT_EQ(m.self.node_id, "aa");
  ASSERT_EQ(m.peers.size(), 2u);
  EXPECT_EQ(m.peers[0].node_id, "bb");
  EXPECT_EQ(m.peers[0].public_endpoint, "203.0.113.9:41000");
  EXPECT_EQ(m.peers[0].local, std::vector<std::string>{"192.168.1.20:40000"});
  EXPECT_EQ(m.peers[1].public_endpoint, "");
  EXPECT_TRUE(m.peers[1].local.empty());

  for (const char* none : {R"({"cidr":"x"})", R"({"cidr":"x","peers":null})"}) {
    NetmapResponse empty;
    ASSERT_TRUE(DecodeJson(none, empty)) << none;
    EXPECT_TRUE(empty.peers.empty()) << none;
  }
}

TEST(ControlTypesTest, RoundTripsEveryRecord) {
  RegisterResponse rr{"id", "tok", "10.7.0.2", "10.7.0.0/24", "relay:7000"};
  RegisterResponse rr2;
  ASSERT_TRUE(DecodeJson(R"({"zzz":1,)" + EncodeJson(rr).substr(1), rr2));  // an extra key
  EXPECT_EQ(EncodeJson(rr2), EncodeJson(rr));

  RegisterRequest q{"key", "PK=", "desk<1>"};
  RegisterRequest q2;
  ASSERT_TRUE(DecodeJson(EncodeJson(q), q2));
  EXPECT_EQ(EncodeJson(q2), EncodeJson(q));

  EndpointsRequest e{"1.2.3.4:5", {"10.0.0.1:5", "10.0.0.2:6"}};
  EndpointsRequest e2;
  ASSERT_TRUE(DecodeJson(EncodeJson(e), e2));
  EXPECT_EQ(e2.local, e.local);

  ErrorResponse x;
  ASSERT_TRUE(DecodeJson(R"({"Error":"no IP range"})", x));
  EXPECT_EQ(x.error, "no IP range");
}

TEST(ControlTypesTest, WrongTypesAreErrors) {
  NetmapResponse m;
  auto r = DecodeJson(R"({"peers":[{"nodeId":"a","local":"1.2.3.4:5"}]})", m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "json: peers[0].local: want an array, got string");
  RegisterResponse rr;
  auto r2 = DecodeJson(R"({"nodeId":12})", rr);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), "json: nodeId: want a string, got number");
}

}  // namespace
}  // namespace qv::records
