/*
 * Exercises the in-memory tun from both ends: injected packets come out of Read, and written
 * packets come out of Take. Read and Write work at an offset into each buffer, leaving the bytes
 * in front of the packet alone. Events form a queue of their own, and Close has to end waits on
 * both packets and events.
 */
#include "wg/testing/memory_tun.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace qv::wg {
namespace {

using std::chrono::milliseconds;

TEST(MemoryTunTest, ReadsInjectedPacketsAtOffsetAndTakesWrittenOnes) {
  MemoryTun tun(1280, "t0", 2);
  // A new tun already has this event queued, so it must be taken before the MTU update further
  // down can be seen.
  EXPECT_EQ(tun.NextEvent(), TunEvent::kUp);
  EXPECT_EQ(*tun.Mtu(), 1280);
  EXPECT_EQ(*tun.Name(), "t0");

  const std::vector<uint8_t> p1{1, 2, 3}, p2{4, 5}, p3{6};
  ASSERT_TRUE(tun.Inject(p1));
  ASSERT_TRUE(tun.Inject(p2));
  ASSERT_TRUE(tun.Inject(p3));
  std::array<std::array<uint8_t, 16>, 3> store{};
  std::array<std::span<uint8_t>, 3> bufs{store[0], store[1], store[2]};
  std::array<size_t, 3> sizes{};
  // Batch size 2 caps the read even with three buffers offered.
  auto n = tun.Read(bufs, sizes, 4);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 2u);
  // Sizes count packet bytes without the offset: 3 bytes read at offset 4 fill positions 4 to 6.
  EXPECT_EQ(sizes[0], 3u);
  EXPECT_EQ(store[0][4], 1);
  EXPECT_EQ(store[0][6], 3);
  EXPECT_EQ(store[1][5], 5);

  // A packet that does not fit behind the offset is dropped with an error.
  std::vector<uint8_t> big(13, 7);
  // 13 bytes behind an offset of 4 need 17, one more than the 16-byte buffer holds.
  ASSERT_TRUE(tun.Inject(big));
  n = tun.Read(std::span(bufs).first(1), sizes, 4);  // p3 fits
  ASSERT_TRUE(n);
  n = tun.Read(std::span(bufs).first(1), sizes, 4);
  EXPECT_FALSE(n);

  std::array<uint8_t, 6> out{9, 9, 0xA, 0xB, 0xC, 0xD};
  std::array<std::span<uint8_t>, 1> wb{out};
  // With offset 2 the two leading 9s are skipped and the other four bytes form the packet.
  ASSERT_TRUE(tun.Write(wb, 2));
  auto got = tun.Take(milliseconds(100));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<uint8_t>{0xA, 0xB, 0xC, 0xD}));
  EXPECT_FALSE(tun.Take(milliseconds(1)));

  tun.SetMtu(1400);
  EXPECT_EQ(tun.NextEvent(), TunEvent::kMtuUpdate);
  EXPECT_EQ(*tun.Mtu(), 1400);
}

TEST(MemoryTunTest, CloseWakesReaderAndEndsEvents) {
  MemoryTun tun;
  EXPECT_EQ(tun.NextEvent(), TunEvent::kUp);
  std::array<uint8_t, 64> store{};
  std::array<std::span<uint8_t>, 1> bufs{store};
  std::array<size_t, 1> sizes{};
  Result<size_t> got = 0;
  std::thread reader([&] { got = tun.Read(bufs, sizes, 0); });
  // The up event was taken above, so this call finds nothing and waits until Close makes it return
  // empty.
  std::thread events([&] { EXPECT_FALSE(tun.NextEvent()); });
  std::this_thread::sleep_for(milliseconds(20));
  ASSERT_TRUE(tun.Close());
  reader.join();
  events.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrClosed()));
  EXPECT_FALSE(tun.Inject(std::vector<uint8_t>{1}));
  EXPECT_FALSE(tun.Write(bufs, 0));
}

}  // namespace
}  // namespace qv::wg
