#include "base/udp_batch.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

const Ipv4AddrPort kAnyLoopback{Ipv4{{127, 0, 0, 1}}, 0};

std::shared_ptr<UdpSocket> OpenLoopback() {
  auto s = UdpSocket::Open(kAnyLoopback);
  EXPECT_TRUE(s) << s.error().Text();
  (*s)->SetBufferSizes(8 << 20);
  return *s;
}

// A datagram of size bytes whose content names it: its index, then a fill derived from it.
std::vector<uint8_t> Numbered(size_t index, size_t size) {
  std::vector<uint8_t> d(size);
  for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(index * 7 + i);
  if (size >= 2) {
    d[0] = static_cast<uint8_t>(index);
    d[1] = static_cast<uint8_t>(index >> 8);
  }
  return d;
}

// Reads count datagrams one by one with plain reads: what the wire carried.
std::vector<std::vector<uint8_t>> ReadPlain(UdpSocket& s, size_t count) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> buf(kMaxUdpPayload);
  while (out.size() < count) {
    Ipv4AddrPort from;
    auto n = s.RecvFrom(buf, from);
    if (!n) {
      ADD_FAILURE() << n.error().Text();
      break;
    }
    out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return out;
}

struct Pattern {
  std::string name;
  // Per datagram: its size and which of two receivers it goes to.
  std::vector<std::pair<size_t, int>> sends;
};

std::vector<Pattern> Patterns() {
  std::vector<Pattern> ps;
  auto run = [](size_t n, size_t size, int to) {
    return std::vector<std::pair<size_t, int>>(n, {size, to});
  };
  ps.push_back({"one", {{100, 0}}});
  ps.push_back({"equal run", run(40, 1350, 0)});
  {
    Pattern p{"run whose last is shorter, then more", run(10, 1350, 0)};
    p.sends.push_back({200, 0});
    for (auto& s : run(5, 1350, 0)) p.sends.push_back(s);
    ps.push_back(p);
  }
  {
    Pattern p{"a longer datagram breaks the run", run(5, 500, 0)};
    p.sends.push_back({900, 0});
    for (auto& s : run(5, 500, 0)) p.sends.push_back(s);
    ps.push_back(p);
  }
  {
    Pattern p{"two receivers interleaved", {}};
    for (size_t i = 0; i < 30; ++i) p.sends.push_back({1000, static_cast<int>(i % 3 == 0)});
    ps.push_back(p);
  }
  // More than the kernel's segment count, more than one flush, and more than one run's bytes.
  ps.push_back({"beyond the queue's capacity", run(150, 1350, 1)});
  ps.push_back({"runs cut at the largest payload", run(60, 9000, 0)});
  return ps;
}

TEST(UdpBatchTest, EveryQueuedDatagramArrivesWholeAndInOrderPerReceiver) {
  for (const Pattern& p : Patterns()) {
    SCOPED_TRACE(p.name);
    auto tx = OpenLoopback();
    std::array<std::shared_ptr<UdpSocket>, 2> rx = {OpenLoopback(), OpenLoopback()};
    std::array<Ipv4AddrPort, 2> to = {*rx[0]->LocalAddr(), *rx[1]->LocalAddr()};

    std::vector<std::vector<uint8_t>> data;
    std::array<std::vector<std::vector<uint8_t>>, 2> want;
    for (size_t i = 0; i < p.sends.size(); ++i) {
      data.push_back(Numbered(i, p.sends[i].first));
      want[p.sends[i].second].push_back(data.back());
    }
    UdpSender sender(*tx);
    for (size_t i = 0; i < data.size(); ++i) {
      // The first 3 bytes as a separate head, as the bind sends its frame header.
      std::span<const uint8_t> d(data[i]);
      const size_t h = std::min<size_t>(3, d.size());
      sender.Queue(d.first(h), d.subspan(h), to[p.sends[i].second]);
    }
    auto r = sender.Flush();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(sender.Queued(), 0u);
    for (int k = 0; k < 2; ++k) EXPECT_EQ(ReadPlain(*rx[k], want[k].size()), want[k]);
  }
}

TEST(UdpBatchTest, ReceiverHandsBackEveryDatagramInOrder) {
  auto tx = OpenLoopback();
  auto rx = OpenLoopback();
  const Ipv4AddrPort to = *rx->LocalAddr();
  std::vector<std::vector<uint8_t>> want;
  for (size_t i = 0; i < 100; ++i) want.push_back(Numbered(i, i == 49 || i == 99 ? 300 : 1350));
  // Made before the datagrams arrive: what is queued before a socket coalesces stays apart.
  UdpReceiver receiver(rx, 16);
  {
    UdpSender sender(*tx);
    for (const auto& d : want) sender.Queue({}, d, to);
    ASSERT_TRUE(sender.Flush());
  }
  std::vector<std::vector<uint8_t>> got;
  size_t coalesced = 0;
  while (got.size() < want.size()) {
    auto batch = receiver.Receive();
    ASSERT_TRUE(batch) << batch.error().Text();
    ASSERT_FALSE(batch->empty());
    ASSERT_LE(batch->size(), 16u);
    const size_t before = got.size();
    for (const UdpDatagram& d : *batch) {
      EXPECT_EQ(d.from, *tx->LocalAddr());
      if (d.segment != 0) ++coalesced;
      d.ForEach([&](std::span<uint8_t> one) { got.emplace_back(one.begin(), one.end()); });
    }
    // Everything was queued before the first call: each takes a full batch, not one datagram.
    if (before == 0) {
      EXPECT_GE(got.size(), 16u);
    }
  }
  EXPECT_EQ(got, want);
#ifdef __linux__
  // Loopback hands a segmented send to a coalescing socket as it was sent.
  EXPECT_TRUE(receiver.Coalescing());
  EXPECT_GT(coalesced, 0u);
#endif
}

// A receive that ends empty-handed (a timeout, a batch that emptied the queue) may leave its read
// waiting in the system; what that read takes, while no one is receiving and across Release,
// must come back first and whole, whichever thread receives next.
TEST(UdpBatchTest, DatagramsArrivingBetweenReceivesComeBackInOrder) {
  auto tx = OpenLoopback();
  auto rx = OpenLoopback();
  const Ipv4AddrPort to = *rx->LocalAddr();
  UdpReceiver receiver(rx, 4);
  std::vector<std::vector<uint8_t>> want;
  want.reserve(16);  // the sender points into them
  std::vector<std::vector<uint8_t>> got;
  auto take = [&](int timeout_ms) {
    auto batch = receiver.Receive(timeout_ms);
    EXPECT_TRUE(batch) << batch.error().Text();
    if (!batch) return size_t{0};
    for (const UdpDatagram& d : *batch) {
      d.ForEach([&](std::span<uint8_t> one) { got.emplace_back(one.begin(), one.end()); });
    }
    return batch->size();
  };
  auto send = [&](size_t count) {
    UdpSender sender(*tx);
    for (size_t i = 0; i < count; ++i) {
      want.push_back(Numbered(want.size(), 1200));
      sender.Queue({}, want.back(), to);
    }
    ASSERT_TRUE(sender.Flush());
  };
  EXPECT_EQ(take(0), 0u);
  // Also from a thread that is gone when the datagrams come (the system may cancel the reads a
  // thread leaves behind).
  std::thread([&] { EXPECT_EQ(take(20), 0u); }).join();
  // Less than a batch, a full one, more than two.
  for (size_t count : {2u, 4u, 9u}) {
    SCOPED_TRACE(testing::Message() << count << " datagrams");
    send(count);
    receiver.Release();
    while (got.size() < want.size()) {
      if (take(5000) == 0) break;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(take(0), 0u);
  }
}

TEST(UdpBatchTest, ReceiveWaitsAtMostItsTimeoutAndCloseWakesIt) {
  auto rx = OpenLoopback();
  UdpReceiver receiver(rx, 8);
  auto quiet = receiver.Receive(20);
  ASSERT_TRUE(quiet) << quiet.error().Text();
  EXPECT_TRUE(quiet->empty());
  {
    // A datagram that comes while the call waits ends the wait.
    auto tx = OpenLoopback();
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const uint8_t one[] = {7};
      EXPECT_TRUE(tx->SendTo(one, *rx->LocalAddr()));
    });
    auto batch = receiver.Receive(60000);
    later.join();
    ASSERT_TRUE(batch) << batch.error().Text();
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>((*batch)[0].data.begin(), (*batch)[0].data.end()),
              std::vector<uint8_t>{7});
  }
  receiver.Release();
  Result<std::span<const UdpDatagram>> got = std::span<const UdpDatagram>();
  std::thread reader([&] { got = receiver.Receive(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(rx->Close());
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrClosed()));
  UdpSender sender(*rx);
  const uint8_t one[] = {1};
  sender.Queue({}, one, kAnyLoopback);
  auto r = sender.Flush();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed()));
}

}  // namespace
}  // namespace qv
