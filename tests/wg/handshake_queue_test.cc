#include "wg/handshake_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "wg/testing/fake_peer_host.h"

namespace qv::wg {
namespace {

using std::chrono::seconds;

enum class Op { kMessage, kInitiation, kPop };

// One step on a queue of capacity 3. kMessage pushes a message of `len` bytes of `byte` and
// expects `accepted`; kInitiation asks for peer `peer` (a retry when `retry`); kPop expects the
// initiation of `peer` (-1: none) with `retry`, and the message of `byte` (0: none).
struct Step {
  const char* what;
  Op op;
  int peer = -1;
  bool retry = false;
  uint8_t byte = 0;
  bool accepted = true;
  size_t length_after = 0;  // messages waiting afterwards
};

TEST(HandshakeQueueTest, OrderCapacityAndOneInitiationPerPeer) {
  FakePeerHost host;
  const std::shared_ptr<Peer> peers[] = {host.NewPeer(1), host.NewPeer(2)};
  HandshakeQueue queue(3);
  const Step steps[] = {
      {"message 1", Op::kMessage, -1, false, 1, true, 1},
      {"message 2", Op::kMessage, -1, false, 2, true, 2},
      {"message 3 fills the ring", Op::kMessage, -1, false, 3, true, 3},
      {"message 4 finds it full", Op::kMessage, -1, false, 4, false, 3},
      {"initiations wait apart from messages", Op::kInitiation, 0, true, 0, true, 3},
      {"peer 1", Op::kInitiation, 1, true, 0, true, 3},
      {"peer 0 again, not a retry: one entry, no retry", Op::kInitiation, 0, false, 0, true, 3},
      {"peer 0 once more as a retry: still none", Op::kInitiation, 0, true, 0, true, 3},
      {"one of each per turn, oldest first", Op::kPop, 0, false, 1, true, 2},
      {"room again: message 5 wraps around", Op::kMessage, -1, false, 5, true, 3},
      {"peer 1 kept its retry", Op::kPop, 1, true, 2, true, 2},
      {"messages alone", Op::kPop, -1, false, 3, true, 1},
      {"peer 0 may wait again once taken", Op::kInitiation, 0, true, 0, true, 1},
      {"", Op::kPop, 0, true, 5, true, 0},
      {"initiation alone", Op::kInitiation, 1, false, 0, true, 0},
      {"", Op::kPop, 1, false, 0, true, 0},
      {"the emptied ring takes messages again", Op::kMessage, -1, false, 6, true, 1},
      {"", Op::kPop, -1, false, 6, true, 0},
  };
  HandshakeQueue::Job job;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i + 1 << ": " << step.what);
    switch (step.op) {
      case Op::kMessage: {
        // Lengths differ by message, so a slot that kept another's length shows.
        const std::vector<uint8_t> msg(32 + step.byte, step.byte);
        auto from = std::make_shared<MemoryEndpoint>("from" + std::to_string(step.byte));
        EXPECT_EQ(queue.PushMessage(msg, from), step.accepted);
        break;
      }
      case Op::kInitiation:
        queue.PushInitiation(peers[step.peer], step.retry);
        break;
      case Op::kPop: {
        ASSERT_TRUE(queue.Pop(job));
        EXPECT_EQ(job.initiate, step.peer < 0 ? nullptr : peers[step.peer]);
        if (step.peer >= 0) {
          EXPECT_EQ(job.is_retry, step.retry);
        }
        EXPECT_EQ(job.has_message, step.byte != 0);
        if (step.byte != 0) {
          const auto got = job.Message();
          EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()),
                    std::vector<uint8_t>(32 + step.byte, step.byte));
          ASSERT_NE(job.from, nullptr);
          EXPECT_EQ(job.from->DstToString(), "from" + std::to_string(step.byte));
        }
        queue.Done(job);
        EXPECT_EQ(job.initiate, nullptr);  // Done let go of them
        EXPECT_EQ(job.from, nullptr);
        break;
      }
    }
    EXPECT_EQ(queue.Length(), step.length_after);
  }
}

// Flush returns once everything queued before it was handled, and the handler no longer holds
// the peer or the endpoint by then.
TEST(HandshakeQueueTest, FlushWaitsForTheConsumer) {
  FakePeerHost host;
  auto peer = host.NewPeer(1);
  auto from = std::make_shared<MemoryEndpoint>("from");
  HandshakeQueue queue;
  std::atomic<int> handled{0};
  std::thread consumer([&] {
    HandshakeQueue::Job job;
    while (queue.Pop(job)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      handled += (job.initiate ? 1 : 0) + (job.has_message ? 1 : 0);
      queue.Done(job);
    }
  });
  const std::vector<uint8_t> msg(kMessageInitiationSize, 7);
  ASSERT_TRUE(queue.PushMessage(msg, from));
  ASSERT_TRUE(queue.PushMessage(msg, from));
  queue.PushInitiation(peer, false);
  queue.Flush();
  EXPECT_EQ(handled.load(), 3);
  EXPECT_EQ(peer.use_count(), 1);
  EXPECT_EQ(from.use_count(), 1);
  queue.Flush();  // nothing new: returns at once
  queue.Stop();
  consumer.join();
}

// Stop ends a waiting Pop and a Flush that nobody would serve, and turns away initiations;
// Clear lets go of what still waits.
TEST(HandshakeQueueTest, StopEndsWaitersAndClearLetsGo) {
  FakePeerHost host;
  auto peer = host.NewPeer(1);
  auto from = std::make_shared<MemoryEndpoint>("from");
  HandshakeQueue queue;
  auto pop = std::async(std::launch::async, [&] {
    HandshakeQueue::Job job;
    return queue.Pop(job);
  });
  EXPECT_EQ(pop.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  queue.Stop();
  ASSERT_EQ(pop.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(pop.get());

  const std::vector<uint8_t> msg(kMessageResponseSize, 1);
  EXPECT_TRUE(queue.PushMessage(msg, from));  // taken, never handled
  queue.PushInitiation(peer, false);
  EXPECT_EQ(peer.use_count(), 1);  // refused after Stop
  auto flush = std::async(std::launch::async, [&] { queue.Flush(); });
  ASSERT_EQ(flush.wait_for(seconds(10)), std::future_status::ready);
  HandshakeQueue::Job job;
  EXPECT_FALSE(queue.Pop(job));

  EXPECT_EQ(from.use_count(), 2);
  queue.Clear();
  EXPECT_EQ(from.use_count(), 1);
  EXPECT_EQ(queue.Length(), 0u);
}

}  // namespace
}  // namespace qv::wg
