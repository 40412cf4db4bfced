/*
 * Exercises a pair of in-memory binds: sending to an address given as text, receiving through the
 * functions that Open returns, and closing and reopening. ReceiveOne and SendText narrow the batch
 * interface to a single message. A sent message waits at the receiving side, so most checks send
 * first and then receive on the same thread. The receive that is meant to block runs on a thread
 * of its own, to be woken by Close.
 */
#include "wg/testing/memory_bind.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace qv::wg {
namespace {

using std::chrono::milliseconds;

struct Received {
  std::vector<uint8_t> data;
  std::string from;
};

// Offers a batch of one 256-byte buffer and copies out the first sizes[0] bytes with the sender's
// address. It blocks while nothing is waiting, so a caller on the sending thread must send first.
// A receive error is passed on unchanged.
Result<Received> ReceiveOne(const ReceiveFunc& fn) {
  std::array<uint8_t, 256> store{};
  std::array<std::span<uint8_t>, 1> packets{store};
  std::array<size_t, 1> sizes{};
  std::array<EndpointPtr, 1> eps{};
  auto n = fn(packets, sizes, eps);
  if (!n) return Fail(n.error());
  return Received{{store.begin(), store.begin() + static_cast<ptrdiff_t>(sizes[0])},
                  eps[0]->DstToString()};
}

// The span points into `text` without a copy, so the text has to stay valid until Send returns.
Result<void> SendText(MemoryBind& b, std::string_view to, std::string_view text) {
  auto ep = b.ParseEndpoint(to);
  if (!ep) return Fail(ep.error());
  std::span<const uint8_t> msg(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::array<std::span<const uint8_t>, 1> bufs{msg};
  return b.Send(bufs, *ep);
}

TEST(MemoryBindTest, PairDeliversWithSenderAddress) {
  auto [a, b] = MemoryBind::NewPair();
  auto oa = a->Open(0);
  auto ob = b->Open(0);
  ASSERT_TRUE(oa && ob);
  ASSERT_EQ(oa->fns.size(), 1u);
  // Port 0 leaves the choice to the bind, which has to report a real port, different for each
  // side.
  EXPECT_NE(oa->port, 0);
  EXPECT_NE(oa->port, ob->port);

  ASSERT_TRUE(SendText(*a, "b", "hello"));
  auto got = ReceiveOne(ob->fns[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->data.begin(), got->data.end()), "hello");
  EXPECT_EQ(got->from, "a");

  // Roaming: b moves; its messages now come from the new address, and a's replies to the new
  // address arrive while the old one is dead.
  b->SetAddress("b2");
  ASSERT_TRUE(SendText(*b, "a", "moved"));
  got = ReceiveOne(oa->fns[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, "b2");
  // Sending to the dead address succeeds all the same, as with a lost datagram. "lost" goes out
  // before "found", so if the old address still delivered, the next receive would return "lost".
  ASSERT_TRUE(SendText(*a, "b", "lost"));
  ASSERT_TRUE(SendText(*a, "b2", "found"));
  got = ReceiveOne(ob->fns[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->data.begin(), got->data.end()), "found");
}

TEST(MemoryBindTest, OpenCloseAndErrors) {
  auto [a, b] = MemoryBind::NewPair();
  auto oa = a->Open(51820);
  ASSERT_TRUE(oa);
  EXPECT_EQ(oa->port, 51820);
  // The refused second Open must leave the first one working: its receive function is used again
  // below.
  auto again = a->Open(0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrBindAlreadyOpen()));

  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {{"b", true}, {"10.0.0.1:51820", true}, {"peer:00ff", true},
                        {"", false}, {"a b", false},           {"x\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.text));
    auto ep = a->ParseEndpoint(c.text);
    ASSERT_EQ(ep.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(ep.error().Text(), "bad endpoint " + Quote(c.text));
    }
  }
  EXPECT_EQ(*a->ParseEndpoint("b"), *a->ParseEndpoint("b"));  // same object for the same text

  // An endpoint another kind of bind made is refused.
  struct Foreign : Endpoint {
    void ClearSrc() override {}
    std::string SrcToString() const override { return ""; }
    std::string DstToString() const override { return "x"; }
    std::vector<uint8_t> DstToBytes() const override { return {}; }
    IpAddr DstIp() const override { return {}; }
    IpAddr SrcIp() const override { return {}; }
  };
  std::array<uint8_t, 1> one{1};
  std::array<std::span<const uint8_t>, 1> bufs{one};
  auto sent = a->Send(bufs, std::make_shared<Foreign>());
  ASSERT_FALSE(sent);
  EXPECT_TRUE(Is(sent.error(), ErrWrongEndpointType()));

  // Close wakes a blocked receive with the closed error; Send on a closed bind fails the same
  // way; reopening gives a fresh receive function while the old one stays closed.
  Result<Received> got = Received{};
  // The thread writes `got` by reference, so it may be read only after the join.
  std::thread reader([&] { got = ReceiveOne(oa->fns[0]); });
  // Gives the reader time to block inside the receive. If Close still came first, the receive
  // would return the same closed error, so the outcome does not depend on timing.
  std::this_thread::sleep_for(milliseconds(20));
  ASSERT_TRUE(a->Close());
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrClosed()));
  auto closed_send = SendText(*a, "b", "x");
  ASSERT_FALSE(closed_send);
  EXPECT_TRUE(Is(closed_send.error(), ErrClosed()));
  ASSERT_TRUE(a->Close());  // idempotent
  auto reopened = a->Open(0);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(ReceiveOne(oa->fns[0]));
  // Inject queues a message at a itself under any sender text, so no sending bind is needed to
  // show that the new receive function works.
  ASSERT_TRUE(a->Inject(std::vector<uint8_t>{7}, "somewhere"));
  got = ReceiveOne(reopened->fns[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, "somewhere");
}

TEST(MemoryBindTest, SendHookSeesAndDrops) {
  auto [a, b] = MemoryBind::NewPair();
  auto oa = a->Open(0);
  auto ob = b->Open(0);
  ASSERT_TRUE(oa && ob);
  int seen = 0;
  // The hook's result decides delivery: "drop" has 4 bytes and gets false, "kee" has 3 and passes.
  a->SetSendHook([&](std::span<const uint8_t> msg, const MemoryEndpoint& to) {
    ++seen;
    EXPECT_EQ(to.Text(), "b");
    return msg.size() != 4;  // drop "drop"
  });
  ASSERT_TRUE(SendText(*a, "b", "drop"));
  ASSERT_TRUE(SendText(*a, "b", "kee"));
  auto got = ReceiveOne(ob->fns[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->data.begin(), got->data.end()), "kee");
  EXPECT_EQ(seen, 2);
  // The dropped message counts as sent too, and its SendText succeeded, so the sender cannot tell
  // that it was lost.
  EXPECT_EQ(a->Sent(), 2u);
}

}  // namespace
}  // namespace qv::wg
