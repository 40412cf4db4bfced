// Hostile and broken input on the receive path: every bad message is dropped and counted, and
// the session in progress is none the worse for it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine_pair.h"

namespace qv::wg {
namespace {

using std::chrono::milliseconds;
using testing::EnginePair;
using testing::IpPacket;
using testing::WaitFor;

// a's messages to b, recorded while a session comes up.
struct Recorded {
  std::vector<uint8_t> initiation;
  std::vector<uint8_t> data;
};

Recorded Establish(EnginePair& pair) {
  pair.a.record = true;
  pair.Up();
  EXPECT_TRUE(pair.Exchange("establish"));
  pair.a.record = false;
  Recorded r;
  auto inits = pair.a.Recorded(MessageType::kInitiation);
  auto data = pair.a.Recorded(MessageType::kTransport);
  EXPECT_EQ(inits.size(), 1u);
  EXPECT_FALSE(data.empty());
  if (!inits.empty()) r.initiation = inits[0];
  if (!data.empty()) r.data = data[0];
  return r;
}

uint64_t DeviceStats::*const kShort = &DeviceStats::rx_dropped_short;

TEST(ReceiveTest, DropsAndCountsEveryKindOfBadMessage) {
  EnginePair pair;
  Recorded rec = Establish(pair);
  ASSERT_EQ(rec.data.size() % 16, 0u);  // padded to 16

  auto with = [](std::vector<uint8_t> m, const std::function<void(std::vector<uint8_t>&)>& f) {
    f(m);
    return m;
  };
  std::vector<uint8_t> unknown_index = with(rec.data, [](auto& m) { m[4] ^= 0xff; });
  std::vector<uint8_t> oversized(kMaxMessageSize, 0x5a);
  std::memcpy(oversized.data(), rec.data.data(), 8);  // a real receiver index, garbage content
  std::vector<uint8_t> response(kMessageResponseSize, 0);
  response[0] = 2;
  std::vector<uint8_t> cookie(kMessageCookieReplySize, 0);
  cookie[0] = 3;

  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    uint64_t DeviceStats::*counter;
  };
  const Case cases[] = {
      {"empty", {}, kShort},
      {"three bytes", {1, 0, 0}, kShort},
      {"type 5", with(rec.data, [](auto& m) { m[0] = 5; }), &DeviceStats::rx_dropped_type},
      {"type with a nonzero reserved byte", with(rec.data, [](auto& m) { m[2] = 1; }),
       &DeviceStats::rx_dropped_type},
      {"truncated initiation",
       std::vector<uint8_t>(rec.initiation.begin(), rec.initiation.end() - 1), kShort},
      {"initiation with a trailing byte", with(rec.initiation, [](auto& m) { m.push_back(0); }),
       kShort},
      {"transport shorter than its tag",
       std::vector<uint8_t>(rec.data.begin(), rec.data.begin() + 31), kShort},
      {"transport for an unknown index", unknown_index, &DeviceStats::rx_dropped_no_keypair},
      {"transport with a flipped bit", with(rec.data, [](auto& m) { m.back() ^= 1; }),
       &DeviceStats::rx_dropped_auth},
      {"transport cut short", std::vector<uint8_t>(rec.data.begin(), rec.data.end() - 16),
       &DeviceStats::rx_dropped_auth},
      {"oversized transport", oversized, &DeviceStats::rx_dropped_auth},
      {"replayed transport", rec.data, &DeviceStats::rx_dropped_replay},
      {"initiation with a bad mac1", with(rec.initiation, [](auto& m) { m[120] ^= 1; }),
       &DeviceStats::rx_dropped_mac},
      {"replayed initiation", rec.initiation, &DeviceStats::rx_dropped_handshake},
      {"forged response", response, &DeviceStats::rx_dropped_mac},
      {"cookie reply for nobody", cookie, &DeviceStats::rx_dropped_handshake},
  };
  const int responses = pair.b.sent[static_cast<int>(MessageType::kResponse)];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = pair.b.dev->Stats().*c.counter;
    ASSERT_TRUE(pair.b.bind->Inject(c.msg, "a"));
    ASSERT_TRUE(WaitFor([&] { return pair.b.dev->Stats().*c.counter == before + 1; }));
  }
  pair.Settle();
  EXPECT_FALSE(pair.b.tun->Take(milliseconds(20))) << "nothing reached the tunnel";
  EXPECT_EQ(pair.b.sent[static_cast<int>(MessageType::kResponse)], responses);
  ASSERT_TRUE(pair.Exchange("still working"));
}

TEST(ReceiveTest, DropsDecryptedContentThatIsNoIpPacket) {
  EnginePair pair;
  Establish(pair);
  // b's engine routes by the destination alone; a finds the length field past the content.
  auto p = IpPacket(pair.b.ip4, pair.a.ip4, "short");
  p[2] = 0x05;
  p[3] = 0xdc;  // claims 1500 bytes
  ASSERT_TRUE(pair.b.tun->Inject(p));
  ASSERT_TRUE(WaitFor([&] { return pair.a.dev->Stats().rx_dropped_malformed == 1; }));
  // And a's engine refuses to send what is not an IP packet at all.
  std::vector<uint8_t> junk(40, 0x11);
  ASSERT_TRUE(pair.a.tun->Inject(junk));
  ASSERT_TRUE(WaitFor([&] { return pair.a.dev->Stats().tx_dropped_malformed == 1; }));
  ASSERT_TRUE(pair.Exchange("fine"));
}

// Each kind of drop has a once-a-second log line of its own: a drop of one kind must not
// silence the first line of another, even right after it.
TEST(ReceiveTest, EachKindOfDropLogsItsOwnLine) {
  testing::PairOptions o;
  o.verbose = true;
  std::vector<std::string> lines;
  ::testing::internal::CaptureStdout();
  {
    EnginePair pair(o);
    Recorded rec = Establish(pair);
    std::vector<uint8_t> flipped = rec.data;
    flipped.back() ^= 1;
    auto not_ip = IpPacket(pair.b.ip4, pair.a.ip4, "short");
    not_ip[3] = 0xff;  // claims more bytes than it carries
    // In this order, each drop comes right after one that shared its log slot once.
    struct Step {
      const char* line;
      std::function<bool()> send;
      std::function<bool()> dropped;
    };
    const Step steps[] = {
        {"Failed to decrypt transport message", [&] { return pair.b.bind->Inject(flipped, "a"); },
         [&] { return pair.b.dev->Stats().rx_dropped_auth == 1; }},
        {"Received transport message with a replayed or stale counter",
         [&] { return pair.b.bind->Inject(rec.data, "a"); },
         [&] { return pair.b.dev->Stats().rx_dropped_replay == 1; }},
        {"Received packet with a source address the peer is not allowed",
         [&] { return pair.b.tun->Inject(IpPacket("10.0.0.99", pair.a.ip4, "spoofed")); },
         [&] { return pair.a.dev->Stats().rx_dropped_source == 1; }},
        {"Received transport message that carries no IP packet",
         [&] { return pair.b.tun->Inject(not_ip); },
         [&] { return pair.a.dev->Stats().rx_dropped_malformed == 1; }},
    };
    // No ASSERT while stdout is captured: the capture must end below.
    for (const Step& step : steps) {
      const bool dropped = step.send() && WaitFor(step.dropped);
      EXPECT_TRUE(dropped) << step.line;
      if (!dropped) break;
      lines.emplace_back(step.line);
    }
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  for (const std::string& line : lines) {
    EXPECT_NE(out.find(line + "\n"), std::string::npos) << line;
  }
}

// A flood of garbage handshake messages from many addresses fills nothing for good: the
// queue is bounded and everything is dropped without a reply.
TEST(ReceiveTest, HandshakeFloodIsBoundedAndAnswersNothing) {
  EnginePair pair;
  Recorded rec = Establish(pair);
  std::vector<uint8_t> init = rec.initiation;
  init[kMessageInitiationMac1Offset] ^= 0x80;
  const int sent_before = pair.b.sent[1] + pair.b.sent[2] + pair.b.sent[3];
  for (int i = 0; i < 3000; ++i) {
    init[8] = static_cast<uint8_t>(i);  // a different ephemeral key each, no valid mac1
    ASSERT_TRUE(pair.b.bind->Inject(init, "10.9." + std::to_string(i % 250) + ".1:1"));
  }
  pair.Settle();
  DeviceStats s = pair.b.dev->Stats();
  EXPECT_EQ(s.rx_dropped_mac + s.rx_dropped_queue_full, 3000u);
  EXPECT_EQ(pair.b.sent[1] + pair.b.sent[2] + pair.b.sent[3], sent_before);
  ASSERT_TRUE(pair.Exchange("after the flood"));
}

}  // namespace
}  // namespace qv::wg
