/*
 * Runs an IndexTable through a scripted list of steps on one thread, then through concurrent use.
 * In the first test a queue of preset numbers stands in for the table's random source, so both the
 * index handed out and the number of draws it takes are known in advance. The steps share one
 * table, so the size and lookup result expected in a row depend on the rows before it. The second
 * test uses a default-constructed table and checks that indexes kept by different threads do not
 * collide.
 */
#include "wg/index_table.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <thread>
#include <vector>

#include "wg/testing/fake_peer_host.h"

namespace qv::wg {
namespace {

enum class Op { kNew, kSetKeypair, kRemove };

// found_peer and keypair_after are compared only when found_after is true, so rows that expect no
// entry leave them at their defaults.
struct Step {
  const char* what;
  Op op;
  uint32_t index;               // New: the index expected; else the one acted on
  std::vector<uint32_t> draws;  // New: what the random source offers, in order
  int peer = 0;                 // New: which peer (0 or 1)
  size_t size_after;
  bool found_after;  // Lookup(index) afterwards
  int found_peer = 0;
  bool keypair_after = false;
};

TEST(IndexTableTest, AllocatesLooksUpAndRemoves) {
  FakePeerHost host;
  const std::shared_ptr<Peer> peers[] = {host.NewPeer(1), host.NewPeer(2)};
  auto kp = std::make_shared<Keypair>(Key32(), Key32(), 7, 99, true, host.clock.Now());
  std::deque<uint32_t> draws;
  size_t drawn = 0;
  // A row has to list each number New will draw, the rejected ones included, because front() needs
  // a non-empty deque.
  IndexTable table([&] {
    ++drawn;
    uint32_t v = draws.front();
    draws.pop_front();
    return v;
  });

  // In the second row 7 is already live, so two draws are rejected and 9 is returned on the third.
  // In the seventh, 9 is still live but 7 was removed, so 7 is handed out again. The last row
  // leaves four entries: 9, 7, 0 and 0xffffffff.
  const Step steps[] = {
      {"new for peer 0", Op::kNew, 7, {7}, 0, 1, true, 0, false},
      {"a taken index is drawn again", Op::kNew, 9, {7, 7, 9}, 1, 2, true, 1, false},
      {"a session keeps its peer", Op::kSetKeypair, 7, {}, 0, 2, true, 0, true},
      {"a keypair for an unknown index adds nothing", Op::kSetKeypair, 12345, {}, 0, 2, false},
      {"remove", Op::kRemove, 7, {}, 0, 1, false},
      {"removing again is harmless", Op::kRemove, 7, {}, 0, 1, false},
      {"a removed index can be drawn again", Op::kNew, 7, {9, 7}, 0, 2, true, 0, false},
      {"index 0 is an index too", Op::kNew, 0, {0}, 1, 3, true, 1, false},
      {"and so is the largest", Op::kNew, 0xffffffff, {0, 0xffffffff}, 0, 4, true, 0, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.what << " (index " << step.index << ")");
    switch (step.op) {
      case Op::kNew: {
        draws.assign(step.draws.begin(), step.draws.end());
        drawn = 0;
        EXPECT_EQ(table.New(peers[step.peer]), step.index);
        // Equal counts show that New kept drawing past taken indexes and stopped at the first free
        // one.
        EXPECT_EQ(drawn, step.draws.size());
        break;
      }
      case Op::kSetKeypair:
        table.SetKeypair(step.index, kp);
        break;
      case Op::kRemove:
        table.Remove(step.index);
        break;
    }
    EXPECT_EQ(table.Size(), step.size_after);
    IndexTable::Entry entry;
    ASSERT_EQ(table.Lookup(step.index, entry), step.found_after);
    if (step.found_after) {
      EXPECT_EQ(entry.peer, peers[step.found_peer]);
      EXPECT_EQ(entry.keypair != nullptr, step.keypair_after);
      if (step.keypair_after) {
        EXPECT_EQ(entry.keypair, kp);
      }
    }
  }
  IndexTable::Entry entry;
  ASSERT_TRUE(table.Lookup(9, entry));  // untouched by every step after its own
  EXPECT_EQ(entry.peer, peers[1]);
  EXPECT_EQ(entry.keypair, nullptr);

  table.Clear();
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_FALSE(table.Lookup(9, entry));
  // `entry` was last filled with peers[1], so the count is checked on peers[0], which only the
  // array should still hold.
  EXPECT_EQ(peers[0].use_count(), 1);  // the table let go of its peers
}

// Receive threads look up while handshakes add and remove: every index handed out is unique
// among the live ones, and a lookup finds the peer it was made for.
TEST(IndexTableTest, ManyThreadsAllocateDistinctIndexes) {
  FakePeerHost host;
  const std::shared_ptr<Peer> peers[] = {host.NewPeer(1), host.NewPeer(2), host.NewPeer(3)};
  IndexTable table;
  constexpr int kPerThread = 2000;
  // Sized before the threads start: each thread then appends to its own list only, which needs no
  // lock, and the lists are read after the joins.
  std::vector<std::vector<uint32_t>> kept(std::size(peers));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::size(peers); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        uint32_t index = table.New(peers[t]);
        IndexTable::Entry entry;
        if (!table.Lookup(index, entry) || entry.peer != peers[t]) {
          ADD_FAILURE() << "index " << index << " lost";
          return;
        }
        // Even rounds give their index back while other threads are drawing, odd rounds keep it,
        // so 1000 of 2000 stay per thread.
        if (i % 2 == 0) {
          table.Remove(index);
        } else {
          kept[t].push_back(index);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (const auto& list : kept) all.insert(list.begin(), list.end());
  // The set merges duplicates, so it reaches 3 * 2000 / 2 = 3000 only if no index was kept twice.
  EXPECT_EQ(all.size(), std::size(peers) * kPerThread / 2);
  EXPECT_EQ(table.Size(), all.size());
}

}  // namespace
}  // namespace qv::wg
