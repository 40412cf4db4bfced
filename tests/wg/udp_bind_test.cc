/*
 * Runs UdpBind over real loopback sockets, without a device around it. Open fills an OpenBind with
 * the bind's receive function, its port and an endpoint that names it; one bind then sends to that
 * endpoint, and the other's receive function fills a RecvBufs with data, sizes and senders. A
 * receive waits until something arrives, so a test sends first or reads on a thread of its own.
 * Ports come from the system, and addresses are built from the port that Open reported. Endpoint
 * parsing and the endpoint cache are tested without any traffic.
 */
#include "wg/testing/udp_bind.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

namespace qv::wg {
namespace {

const Ipv4 kLoopback{{127, 0, 0, 1}};

// Receive buffers the way the engine hands them over: one per batch entry.
struct RecvBufs {
  // The spans view the vectors inside storage, so those must not be resized afterwards, and a copy
  // of this struct would still point into the original's buffers.
  explicit RecvBufs(size_t n, size_t size = 2048) : storage(n, std::vector<uint8_t>(size)) {
    for (auto& s : storage) spans.emplace_back(s);
    sizes.resize(n);
    eps.resize(n);
  }
  // Returns how many entries were filled. Entries at or past that count mean nothing, and the next
  // call reuses the buffers, so compare the data before receiving again.
  Result<size_t> From(const ReceiveFunc& fn) { return fn(spans, sizes, eps); }
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> spans;
  std::vector<size_t> sizes;
  std::vector<EndpointPtr> eps;
};

struct OpenBind {
  // Declared first so that it is destroyed last, after the receive function and the endpoint that
  // came from it.
  UdpBind bind{kLoopback};
  OpenResult open;
  EndpointPtr self;  // this bind's address as the other side names it
};

// Returns void because the ASSERT macros need that. A failed one leaves only this function, so
// callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
void Open(OpenBind& b) {
  auto r = b.bind.Open(0);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->fns.size(), 1u);
  ASSERT_NE(r->port, 0);
  b.open = std::move(*r);
  // The address is parsed by this bind but handed to the other one's Send, so endpoints must work
  // across UdpBind objects.
  auto ep = b.bind.ParseEndpoint("127.0.0.1:" + std::to_string(b.open.port));
  ASSERT_TRUE(ep);
  b.self = *ep;
}

TEST(UdpBindTest, SendsBatchAndReportsTheSenderAsOneReusedEndpoint) {
  OpenBind a, b;
  ASSERT_NO_FATAL_FAILURE(Open(a));
  ASSERT_NO_FATAL_FAILURE(Open(b));
  ASSERT_GE(UdpBind::kBatchSize, 1u);

  // More messages than one batch: Send takes at most BatchSize per call.
  const size_t total = UdpBind::kBatchSize + 3;
  std::vector<std::vector<uint8_t>> msgs;
  // Message i is 100 + i bytes long and filled with i, so a lost or swapped message shows in its
  // length as well as its content.
  for (size_t i = 0; i < total; ++i) msgs.push_back(std::vector<uint8_t>(100 + i, uint8_t(i)));
  for (size_t i = 0; i < total; i += UdpBind::kBatchSize) {
    std::vector<std::span<const uint8_t>> batch;
    for (size_t k = i; k < std::min(total, i + UdpBind::kBatchSize); ++k)
      batch.emplace_back(msgs[k]);
    auto r = a.bind.Send(batch, b.self);
    ASSERT_TRUE(r) << r.error().Text();
  }

  RecvBufs bufs(UdpBind::kBatchSize);
  size_t got = 0;
  EndpointPtr first;
  // Receives need not split the messages the way the sends did, so got counts across calls and the
  // loop runs until all have arrived.
  while (got < total) {
    auto n = bufs.From(b.open.fns[0]);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_GE(*n, 1u);
    ASSERT_LE(*n, UdpBind::kBatchSize);
    for (size_t i = 0; i < *n; ++i, ++got) {
      ASSERT_EQ(bufs.sizes[i], msgs[got].size()) << "message " << got;
      EXPECT_TRUE(std::equal(msgs[got].begin(), msgs[got].end(), bufs.storage[i].begin()));
      EXPECT_EQ(bufs.eps[i]->DstToString(), "127.0.0.1:" + std::to_string(a.open.port));
      if (!first) first = bufs.eps[i];
      // The same sender comes back as the same object: no allocation per packet, and the
      // engine's identity comparison sees one endpoint.
      EXPECT_EQ(bufs.eps[i], first);
    }
  }
  // The reported endpoint is good for answering.
  const uint8_t reply[] = {9, 8, 7};
  std::span<const uint8_t> one[] = {reply};
  ASSERT_TRUE(b.bind.Send(one, first));
  auto n = bufs.From(a.open.fns[0]);
  ASSERT_TRUE(n);
  EXPECT_EQ(bufs.sizes[0], 3u);
  EXPECT_EQ(bufs.eps[0]->DstToString(), b.self->DstToString());
}

TEST(UdpBindTest, OpenTwiceFailsAndReopensAfterClose) {
  OpenBind a;
  ASSERT_NO_FATAL_FAILURE(Open(a));
  auto again = a.bind.Open(0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrBindAlreadyOpen()));
  EXPECT_EQ(again.error().Text(), "bind is already open");

  ASSERT_TRUE(a.bind.Close());
  ASSERT_TRUE(a.bind.Close());  // idempotent
  // Reopen on the port it had, as the engine does when it is brought up again.
  auto re = a.bind.Open(a.open.port);
  ASSERT_TRUE(re) << re.error().Text();
  EXPECT_EQ(re->port, a.open.port);
  // The receive function of the first opening stays closed.
  RecvBufs bufs(1);
  // The same port is open again by now, so this shows that the function belongs to its own opening
  // and does not move on to the bind's new socket.
  auto old = bufs.From(a.open.fns[0]);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().Is(ErrClosed()));
}

TEST(UdpBindTest, CloseWakesReceiverAndEverythingAfterIsClosed) {
  OpenBind a;
  ASSERT_NO_FATAL_FAILURE(Open(a));
  // Starts as a success, so the check after the join can pass only if the reader stored an error.
  // The join also comes before this thread reads the value.
  Result<size_t> got = size_t{0};
  std::thread reader([&] {
    RecvBufs bufs(UdpBind::kBatchSize);
    got = bufs.From(a.open.fns[0]);
  });
  // Gives the reader time to block in its receive. Should it be late, it finds the bind closed and
  // gets the same error, so the result does not hang on the timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(a.bind.Close());
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrClosed()));

  RecvBufs bufs(1);
  auto again = bufs.From(a.open.fns[0]);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrClosed()));
  const uint8_t msg[] = {1};
  std::span<const uint8_t> one[] = {msg};
  // a.self is still an endpoint of the right type, so the refusal is about the closed bind.
  auto sent = a.bind.Send(one, a.self);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(ErrClosed()));
}

class ForeignEndpoint final : public Endpoint {
 public:
  void ClearSrc() override {}
  std::string SrcToString() const override { return {}; }
  std::string DstToString() const override { return "peer:00"; }
  std::vector<uint8_t> DstToBytes() const override { return {}; }
  IpAddr DstIp() const override { return {}; }
  IpAddr SrcIp() const override { return {}; }
};

TEST(UdpBindTest, RefusesEndpointsItDidNotMake) {
  OpenBind a;
  ASSERT_NO_FATAL_FAILURE(Open(a));
  const uint8_t msg[] = {1};
  std::span<const uint8_t> one[] = {msg};
  // The bind is open, so neither refusal can come from a closed socket. A null endpoint gets the
  // same error as one of another type.
  for (const EndpointPtr& ep : {EndpointPtr(std::make_shared<ForeignEndpoint>()), EndpointPtr()}) {
    auto r = a.bind.Send(one, ep);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrWrongEndpointType()));
    EXPECT_EQ(r.error().Text(), "endpoint type does not correspond with bind type");
  }
}

TEST(UdpBindTest, ParseEndpoint) {
  UdpBind bind;
  auto ep = bind.ParseEndpoint("198.18.0.2:51820");
  ASSERT_TRUE(ep) << ep.error().Text();
  EXPECT_EQ((*ep)->DstToString(), "198.18.0.2:51820");
  // The four address bytes are followed by the port, high byte first: 51820 is 0xCA6C.
  EXPECT_EQ((*ep)->DstToBytes(), (std::vector<uint8_t>{198, 18, 0, 2, 0xCA, 0x6C}));
  IpAddr ip = (*ep)->DstIp();
  EXPECT_FALSE(ip.is_v6);
  EXPECT_EQ(ip.bytes[0], 198);
  EXPECT_EQ(ip.bytes[3], 2);
  EXPECT_EQ((*ep)->SrcToString(), "");

  // Host names are not resolved and IPv6 is not taken. An empty port, one above 65535, a leading
  // zero in the address and stray spaces are refused as well.
  for (const char* bad : {"", "198.18.0.2", "198.18.0.2:", "198.18.0.2:65536", "example.com:1",
                          "[::1]:51820", "198.18.0.02:1", " 198.18.0.2:1", "198.18.0.2:1 "}) {
    auto r = bind.ParseEndpoint(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_NE(r.error().Text().find("invalid endpoint"), std::string::npos);
    }
  }
}

TEST(UdpBindTest, EndpointCacheStaysBoundedUnderManySenders) {
  udp_bind_internal::EndpointCache cache;
  Ipv4AddrPort a{kLoopback, 1000};
  EndpointPtr first = cache.Get(a);
  EXPECT_EQ(cache.Get(a), first);
  // Many senders displace entries but every answer names the sender asked for.
  for (uint16_t p = 1; p < 5000; ++p) {
    Ipv4AddrPort x{Ipv4{{10, 0, uint8_t(p >> 8), uint8_t(p)}}, 51820};
    ASSERT_EQ(cache.Get(x)->DstToString(), x.ToString());
  }
  // Compared by text and not with first, because the entry may have been displaced in the
  // meantime.
  EXPECT_EQ(cache.Get(a)->DstToString(), "127.0.0.1:1000");
}

// Runs of equal-sized messages, as the engine sends a burst of full packets, possibly ending
// in a shorter one: each must still arrive as its own datagram, intact and in order.
TEST(UdpBindTest, EqualSizedRunsArriveAsSeparateDatagrams) {
  OpenBind a, b;
  ASSERT_NO_FATAL_FAILURE(Open(a));
  ASSERT_NO_FATAL_FAILURE(Open(b));
  // Five full messages end in a shorter one, then a longer run starts again and a short pair
  // follows, so the size changes both down and up.
  const std::vector<size_t> lens = {1312, 1312, 1312, 1312, 1312, 700, 1312, 1312, 32, 32};
  std::vector<std::vector<uint8_t>> msgs;
  for (size_t i = 0; i < lens.size(); ++i) {
    std::vector<uint8_t> m(lens[i]);
    // Equal lengths cannot tell messages apart, so each starts at a different byte: 0, 31, 62 and
    // so on, wrapping at 256.
    for (size_t k = 0; k < m.size(); ++k) m[k] = uint8_t(i * 31 + k);
    msgs.push_back(std::move(m));
  }
  std::vector<std::span<const uint8_t>> all(msgs.begin(), msgs.end());
  for (size_t at = 0; at < all.size(); at += UdpBind::kBatchSize) {
    auto chunk = std::span(all).subspan(at, std::min(UdpBind::kBatchSize, all.size() - at));
    auto r = a.bind.Send(chunk, b.self);
    ASSERT_TRUE(r) << r.error().Text();
  }
  RecvBufs bufs(UdpBind::kBatchSize);
  size_t got = 0;
  while (got < msgs.size()) {
    auto n = bufs.From(b.open.fns[0]);
    ASSERT_TRUE(n) << n.error().Text();
    for (size_t i = 0; i < *n; ++i, ++got) {
      // One receive can return several datagrams, so the index is checked before msgs is read.
      ASSERT_LT(got, msgs.size());
      ASSERT_EQ(bufs.sizes[i], msgs[got].size()) << "datagram " << got;
      EXPECT_TRUE(std::equal(msgs[got].begin(), msgs[got].end(), bufs.storage[i].begin()))
          << "datagram " << got;
    }
  }
}

#ifdef __linux__
TEST(UdpBindTest, DropsDatagramsLargerThanTheBuffer) {
  OpenBind a, b;
  ASSERT_NO_FATAL_FAILURE(Open(a));
  ASSERT_NO_FATAL_FAILURE(Open(b));
  std::vector<uint8_t> big(3000, 1), small(10, 2);
  std::span<const uint8_t> two[] = {big, small};
  ASSERT_TRUE(a.bind.Send(two, b.self));
  // The 3000-byte datagram does not fit in 1500 bytes and must vanish, not arrive cut short. The
  // 10-byte one then takes entry 0, and the count is 1.
  RecvBufs bufs(2, 1500);
  auto n = bufs.From(b.open.fns[0]);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(bufs.sizes[0], 10u);
  EXPECT_EQ(bufs.storage[0][0], 2);
}
#endif

}  // namespace
}  // namespace qv::wg
