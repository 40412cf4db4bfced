// Cutting an offloaded TCP packet into segments and joining segments back into one, without a
// device: each segment and each joined packet is checked field by field and by its checksums.
#include "wg/tcp_segment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wg/checksum.h"

namespace qv::wg {
namespace {

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

TEST(TcpSegmenterTest, CutsIpv6WithFlagsSequenceAndChecksums) {
  // IPv6 header + 20-byte TCP header with CWR|PSH|FIN|ACK + 2500 bytes in segments of 1000.
  std::vector<uint8_t> p(40 + 20 + 2500);
  p[0] = 0x60;
  p[6] = 6;
  p[7] = 64;
  for (int i = 0; i < 16; ++i) {
    p[8 + i] = uint8_t(0xfd);
    p[24 + i] = uint8_t(i);
  }
  uint8_t* t = p.data() + 40;
  t[4] = 0xFF;  // sequence 0xFFFFFF00: wraps within the packet
  t[5] = 0xFF;
  t[6] = 0xFF;
  t[7] = 0x00;
  t[12] = 5 << 4;
  t[13] = 0x80 | 0x10 | 0x08 | 0x01;
  for (size_t i = 60; i < p.size(); ++i) p[i] = uint8_t(i);

  TcpSegmenter seg;
  ASSERT_TRUE(seg.Start(p, 1000, true));
  std::vector<uint8_t> out(1500);
  struct Want {
    size_t len;
    uint32_t seq;
    uint8_t flags;
  };
  const Want wants[] = {{1060, 0xFFFFFF00u, 0x90}, {1060, 0x2E8u, 0x10}, {560, 0x6D0u, 0x19}};
  std::string payload;
  for (const Want& w : wants) {
    ASSERT_TRUE(seg.Pending());
    size_t n = seg.Next(out);
    ASSERT_EQ(n, w.len);
    EXPECT_EQ(((out[4] << 8) | out[5]), static_cast<int>(n - 40)) << "payload length";
    EXPECT_EQ(Be32(out.data() + 44), w.seq);
    EXPECT_EQ(out[53], w.flags);
    uint64_t sum = ChecksumAdd({out.data() + 8, 32}, 0) + 6 + (n - 40);
    EXPECT_EQ(ChecksumFold(ChecksumAdd({out.data() + 40, n - 40}, sum)), 0xFFFF);
    payload.append(reinterpret_cast<const char*>(out.data() + 60), n - 60);
  }
  EXPECT_FALSE(seg.Pending());
  EXPECT_EQ(payload, std::string(reinterpret_cast<const char*>(p.data() + 60), 2500));

  // What it cannot cut: not TCP, a header longer than the packet, no segment size.
  std::vector<uint8_t> udp = p;
  udp[6] = 17;
  EXPECT_FALSE(seg.Start(udp, 1000, true));
  EXPECT_FALSE(seg.Start(std::span<const uint8_t>(p).first(50), 1000, true));
  EXPECT_FALSE(seg.Start(p, 0, true));
  EXPECT_FALSE(seg.Start(p, 1000, false));  // an IPv6 packet is no IPv4 one
  EXPECT_FALSE(seg.Pending());
  // A buffer too small for a segment ends the packet.
  ASSERT_TRUE(seg.Start(p, 1000, true));
  EXPECT_EQ(seg.Next(std::span<uint8_t>(out).first(100)), 0u);
  EXPECT_FALSE(seg.Pending());
}

// A segment of the flow 10.0.0.1:1000 -> 10.0.0.2:dport (IPv4 with DF, TCP without options)
// with both checksums right, after offset bytes of headroom.
std::vector<uint8_t> Segment(size_t offset, uint16_t id, uint32_t seq, uint8_t flags,
                             std::string_view payload, uint16_t dport = 2000) {
  const size_t total = 40 + payload.size();
  std::vector<uint8_t> p{0x45,
                         0,
                         uint8_t(total >> 8),
                         uint8_t(total),
                         uint8_t(id >> 8),
                         uint8_t(id),
                         0x40,
                         0,
                         64,
                         6,
                         0,
                         0,
                         10,
                         0,
                         0,
                         1,
                         10,
                         0,
                         0,
                         2};
  p.resize(total);
  uint8_t* t = p.data() + 20;
  t[0] = 1000 >> 8;
  t[1] = 1000 & 0xFF;
  t[2] = uint8_t(dport >> 8);
  t[3] = uint8_t(dport);
  for (int i = 0; i < 4; ++i) t[4 + i] = uint8_t(seq >> (24 - 8 * i));
  t[11] = 1;  // acknowledges 1
  t[12] = 5 << 4;
  t[13] = flags;
  t[14] = t[15] = 0xFF;
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({p.data(), 20}, 0)));
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  uint64_t pseudo = ChecksumAdd({p.data() + 12, 8}, 0) + 6 + (total - 20);
  c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({t, total - 20}, pseudo)));
  t[16] = uint8_t(c >> 8);
  t[17] = uint8_t(c);
  std::vector<uint8_t> framed(offset + p.size(), 0xEE);
  std::memcpy(framed.data() + offset, p.data(), p.size());
  return framed;
}

// The run CoalesceTcp4 joins is exactly what the segmenter, given the size it reports, cuts
// the joined packet back into; and its checksum is the partial one it says it is.
TEST(CoalesceTcp4Test, JoinsTheLeadingRunOfOneFlow) {
  constexpr size_t kOffset = 16;
  constexpr uint8_t kAck = 0x10, kPsh = 0x08;
  const std::string full(100, 'f'), part(40, 'p');
  struct Seg {
    uint32_t seq;  // relative to the first segment's
    uint8_t flags;
    std::string_view payload;
    uint16_t dport = 2000;
  };
  struct Case {
    const char* name;
    std::vector<Seg> segs;
    size_t joined;
  };
  const Case cases[] = {
      {"a short segment ends the run",
       {{0, kAck, full},
        {100, kAck, full},
        {200, kAck, full},
        {300, kAck, part},
        {340, kAck, full}},
       4},
      {"a pushed segment ends the run",
       {{0, kAck, full}, {100, kAck | kPsh, full}, {200, kAck, full}},
       2},
      {"another flow ends the run",
       {{0, kAck, full}, {100, kAck, full}, {200, kAck, full, 2001}},
       2},
      {"a gap starts none", {{0, kAck, full}, {200, kAck, full}}, 0},
      {"a longer second segment starts none", {{0, kAck, part}, {40, kAck, full}}, 0},
      {"a pushed first segment starts none", {{0, kAck | kPsh, full}, {100, kAck, full}}, 0},
      {"a segment without ACK starts none", {{0, 0, full}, {100, kAck, full}}, 0},
      {"one segment is no run", {{0, kAck, full}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> storage;
    for (size_t i = 0; i < c.segs.size(); ++i) {
      const Seg& s = c.segs[i];
      storage.push_back(Segment(kOffset, static_cast<uint16_t>(7 + i), 0xFFFFFFA0u + s.seq, s.flags,
                                s.payload, s.dport));
    }
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<uint8_t> header(kMaxTcp4Header);
    CoalescedTcp4 joined;
    ASSERT_EQ(CoalesceTcp4(bufs, kOffset, header, joined), c.joined);
    if (c.joined == 0) continue;

    EXPECT_EQ(joined.hdr_len, 40u);
    EXPECT_EQ(joined.gso_size, c.segs[0].payload.size());
    // The packet as the caller gathers it: the header, then each joined packet's payload.
    std::vector<uint8_t> out(header.begin(), header.begin() + joined.hdr_len);
    for (size_t i = 0; i < c.joined; ++i) {
      out.insert(out.end(), storage[i].begin() + kOffset + joined.hdr_len, storage[i].end());
    }
    ASSERT_EQ(out.size(), joined.len);
    std::span<uint8_t> packet(out);
    EXPECT_EQ(ChecksumFold(ChecksumAdd(packet.first(20), 0)), 0xFFFF) << "IPv4 header checksum";
    ASSERT_TRUE(CompleteChecksum(packet, joined.csum_start, joined.csum_offset));
    uint64_t pseudo = ChecksumAdd(packet.subspan(12, 8), 0) + 6 + (joined.len - 20);
    EXPECT_EQ(ChecksumFold(ChecksumAdd(packet.subspan(20), pseudo)), 0xFFFF) << "TCP checksum";

    TcpSegmenter seg;
    ASSERT_TRUE(seg.Start(packet, joined.gso_size, false));
    std::vector<uint8_t> cut(1500);
    for (size_t i = 0; i < c.joined; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(seg.Pending());
      size_t n = seg.Next(cut);
      EXPECT_EQ(std::vector<uint8_t>(cut.data(), cut.data() + n),
                std::vector<uint8_t>(storage[i].begin() + kOffset, storage[i].end()));
    }
    EXPECT_FALSE(seg.Pending());
  }
}

}  // namespace
}  // namespace qv::wg
