// The engine's log lines and its life cycle without a peer.
#include "wg/device.h"

#include <gtest/gtest.h>
#ifdef __linux__
#include <unistd.h>
#endif

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine_pair.h"
#include "wg/testing/memory_bind.h"
#include "wg/testing/memory_tun.h"

namespace qv::wg {
namespace {

TEST(DeviceLoggerTest, StdoutLinesCarryLevelNameAndLocalTime) {
  ::testing::internal::CaptureStdout();
  DeviceLogger quiet = DeviceLogger::Stdout(false);
  DeviceLogger loud = DeviceLogger::Stdout(true);
  ASSERT_TRUE(quiet.errors);
  EXPECT_FALSE(quiet.verbose);
  quiet.errors("broken: 42");
  loud.verbose("detail");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::regex want(
      "ERROR: quorvane: \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} broken: 42\n"
      "DEBUG: quorvane: \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} detail\n");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

TEST(DeviceTest, DropsAreLoggedAtMostOncePerSecond) {
  std::vector<std::string> lines;
  std::mutex mu;
  DeviceLogger logger;
  logger.verbose = [&](std::string_view m) {
    std::lock_guard lock(mu);
    lines.emplace_back(m);
  };
  auto [bind, other] = MemoryBind::NewPair();
  FakeClock clock;
  DeviceOptions options;
  options.clock = &clock;
  options.manual_timers = true;
  auto dev = Device::Create(std::make_shared<MemoryTun>(), bind, logger, options);
  ASSERT_TRUE(dev->Up());
  std::vector<uint8_t> junk{9, 9, 9, 9, 9};
  auto count_drops = [&] {
    std::lock_guard lock(mu);
    return std::count(lines.begin(), lines.end(), "Received message with unknown type");
  };
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(bind->Inject(junk, "x"));
  ASSERT_TRUE(testutil::Eventually([&] { return dev->Stats().rx_dropped_type == 100; }));
  EXPECT_EQ(count_drops(), 1);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(bind->Inject(junk, "x"));
  ASSERT_TRUE(testutil::Eventually([&] { return dev->Stats().rx_dropped_type == 101; }));
  EXPECT_EQ(count_drops(), 2);
}

// Secrets never reach the log, whatever the engine has to say at the verbose level.
TEST(DeviceTest, VerboseLogCarriesNoSecret) {
  const std::string psk = HexEncode(GeneratePrivateKey().Span());
  testing::PairOptions o;
  o.verbose = true;
  o.a_peer_extra = "preshared_key=" + psk + "\n";
  o.b_peer_extra = o.a_peer_extra;
  ::testing::internal::CaptureStdout();
  std::vector<std::string> secrets{psk};
  {
    testing::EnginePair pair(o);
    secrets.push_back(pair.a.keys.priv_hex);
    secrets.push_back(pair.b.keys.priv_hex);
    pair.Up();
    EXPECT_TRUE(pair.Exchange("logged"));
    // A session torn down and made again, a peer removed and added back.
    EXPECT_TRUE(pair.a.dev->Down());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past b's initiation limit
    EXPECT_TRUE(pair.a.dev->Up());
    EXPECT_TRUE(pair.Exchange("again"));
    EXPECT_TRUE(pair.b.dev->IpcSet("public_key=" + pair.a.keys.pub_hex + "\nremove=true\n"));
    EXPECT_TRUE(pair.b.dev->IpcSet("public_key=" + pair.a.keys.pub_hex + "\npreshared_key=" + psk +
                                   "\nendpoint=a\nallowed_ip=10.0.0.1/32\n"));
    pair.Settle();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("DEBUG: quorvane: "), std::string::npos) << "nothing was logged";
  for (const std::string& secret : secrets) {
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
    EXPECT_EQ(out.find(secret.substr(0, 16)), std::string::npos) << out;
  }
}

#ifdef __linux__
// Resident memory of this process, in KiB.
long ResidentKib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Packet threads size their buffers for the largest datagram and the largest batch, but an
// idle engine must not pay for them: only what packets actually reach becomes resident.
TEST(DeviceTest, IdleEngineKeepsItsPacketBuffersOutOfMemory) {
  constexpr size_t kBatch = 64;  // as the UDP bind and the Linux TUN device use
  auto net = MemoryNetwork::New();
  auto bind = net->NewBind("a", kBatch);
  auto tun = std::make_shared<MemoryTun>(1420, "memtun", kBatch);
  const long before = ResidentKib();
  auto dev = Device::Create(tun, bind, DeviceLogger::Silent());
  ASSERT_TRUE(dev->Up());
  // One packet through each thread, so both have set up their buffers.
  std::vector<uint8_t> junk{9, 9, 9, 9, 9};
  ASSERT_TRUE(bind->Inject(junk, "x"));
  ASSERT_TRUE(tun->Inject(std::vector<uint8_t>(40, 0x11)));
  ASSERT_TRUE(testutil::Eventually([&] {
    DeviceStats s = dev->Stats();
    return s.rx_dropped_type == 1 && s.tx_dropped_malformed == 1;
  }));
  const long grown = ResidentKib() - before;
  // Two threads of 64 buffers of 64 KiB would be 8 MiB.
  EXPECT_LT(grown, 2048) << "KiB";
  dev->Close();
}
#endif

}  // namespace
}  // namespace qv::wg
