#include "devserver/relay_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "testutil/udp_collector.h"

namespace qv::devserver {
namespace {

using namespace std::chrono_literals;

TEST(ErrorPauseTest, FailuresInARowWaitLongerUpToTheMost) {
  std::vector<std::chrono::milliseconds> waits;
  ErrorPause p([&](std::chrono::milliseconds d) { waits.push_back(d); });
  for (int i = 0; i < 12; ++i) p.Failed();
  const std::vector<std::chrono::milliseconds> want = {1ms,  2ms,  4ms,   8ms,   16ms,
                                                       32ms, 64ms, 128ms, 200ms, 200ms};
  EXPECT_EQ(waits, want);  // the first two failures pass at once
  waits.clear();
  p.Succeeded();
  p.Failed();
  p.Failed();
  EXPECT_TRUE(waits.empty());
  p.Failed();
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{1ms});
}

// A socket that fails every read (here: its descriptor no longer is a socket) makes the
// receive loop wait between tries instead of spinning, until the socket is closed.
TEST(RelayIoTest, PersistentReadErrorsArePaced) {
  auto sock = UdpSocket::Open(Ipv4AddrPort{Ipv4{{127, 0, 0, 1}}, 0});
  ASSERT_TRUE(sock) << sock.error().Text();
  std::shared_ptr<UdpSocket> s = std::move(*sock);
  int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  ASSERT_GE(::dup2(null_fd, static_cast<int>(s->NativeHandle())), 0);
  ::close(null_fd);

  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  RelayIo io(s, [&](std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
    if (waits.size() == 6) (void)s->Close();
  });
  auto got = io.Receive();  // returns once the sixth wait closes the socket
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrClosed()));
  std::lock_guard lock(mu);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1ms, 2ms, 4ms, 8ms, 16ms, 32ms}));
}

// A datagram the system refuses to send (here: to the broadcast address, which the socket may
// not send to) is counted and skipped, whether it was part of a segmented run or not, and the
// datagrams after it still go, in order.
TEST(RelayIoTest, AFailedSendIsCountedAndTheRestStillGo) {
  auto tx = UdpSocket::Open(Ipv4AddrPort{Ipv4{{127, 0, 0, 1}}, 0});
  ASSERT_TRUE(tx);
  testutil::UdpCollector rx;
  const Ipv4AddrPort to = rx.Addr();
  const Ipv4AddrPort refused{Ipv4{{255, 255, 255, 255}}, 9};
  std::vector<std::vector<uint8_t>> data;
  for (uint8_t i = 0; i < 9; ++i) data.push_back(std::vector<uint8_t>(100, i));

  RelayIo io(*tx);
  // Three to rx, two refused, three to rx, one refused at the end.
  const Ipv4AddrPort dests[] = {to, to, to, refused, refused, to, to, to, refused};
  for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(io.Queue(data[i], dests[i]), 0u);
  EXPECT_EQ(io.Flush(), 3u);
  EXPECT_EQ(io.Flush(), 0u);  // nothing left over

  for (size_t i : {0, 1, 2, 5, 6, 7}) {
    auto d = rx.Next();
    ASSERT_TRUE(d) << "datagram " << i << " did not arrive";
    EXPECT_EQ(d->data, data[i]);
  }
  EXPECT_TRUE(rx.QuietFor(50ms));
}

}  // namespace
}  // namespace qv::devserver
