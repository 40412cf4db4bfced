#include "netstack/packet_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qv::netstack {
namespace {

std::string Text(const PacketQueue::Packet& p) {
  return std::string(reinterpret_cast<const char*>(p.data.data()), p.data.size());
}

void Push(PacketQueue& q, const std::string& s, uint16_t port = 0) {
  uint8_t* d = q.PushBack(s.size(), Ipv4AddrPort{Ipv4{{10, 0, 0, 1}}, port});
  ASSERT_NE(d, nullptr) << s;
  std::copy(s.begin(), s.end(), d);
}

// FIFO order and contents across many wraps of the ring, with slots reused by packets of
// other sizes (one larger than a slot's first buffer, so that slot grows).
TEST(PacketQueueTest, KeepsOrderAcrossWrapsAndSlotReuse) {
  PacketQueue q(3);
  const std::string big(PacketQueue::kMinSlotBytes + 100, 'x');
  std::vector<std::string> sent;
  size_t next = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string s = (i % 7 == 3) ? big + std::to_string(i) : "p" + std::to_string(i);
    Push(q, s, static_cast<uint16_t>(i));
    sent.push_back(s);
    if (i % 2 == 1) {  // drain two every other step, so the ring's head moves around
      for (int k = 0; k < 2 && !q.Empty(); ++k) {
        EXPECT_EQ(Text(q.Front()), sent[next]);
        EXPECT_EQ(q.Front().from.port, next);
        q.PopFront();
        ++next;
      }
    }
  }
  while (!q.Empty()) {
    EXPECT_EQ(Text(q.Front()), sent[next++]);
    q.PopFront();
  }
  EXPECT_EQ(next, sent.size());
}

TEST(PacketQueueTest, RefusesWhenFullAndAcceptsAfterPop) {
  PacketQueue q(2);
  Push(q, "a");
  Push(q, "b");
  EXPECT_TRUE(q.Full());
  EXPECT_EQ(q.PushBack(1), nullptr);
  q.PopFront();
  Push(q, "c");
  EXPECT_EQ(Text(q.Front()), "b");
  q.Clear();
  EXPECT_TRUE(q.Empty());
  Push(q, "d");
  EXPECT_EQ(Text(q.Front()), "d");
}

}  // namespace
}  // namespace qv::netstack
