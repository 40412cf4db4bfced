// The Internet checksum against sums worked out by hand, and the completion of a checksum an
// offloading sender left partial.
#include "wg/checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace qv::wg {
namespace {

TEST(ChecksumTest, SumsBigEndianWordsAndFoldsTheCarries) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    uint16_t folded;
  };
  const Case cases[] = {
      {"nothing", {}, 0},
      {"carries folded back in", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0xddf2},
      {"an odd byte is the high half of a word", {0xab}, 0xab00},
      {"a word, then an odd byte", {0x12, 0x34, 0x56}, 0x6834},
      {"all ones stays all ones", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0xffff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChecksumFold(ChecksumAdd(c.data, 0)), c.folded);
  }
  // A sum goes on over a second piece after any even number of bytes.
  std::span<const uint8_t> whole(cases[1].data);
  for (size_t split : {2, 4, 6}) {
    SCOPED_TRACE(split);
    uint64_t sum = ChecksumAdd(whole.subspan(split), ChecksumAdd(whole.first(split), 0));
    EXPECT_EQ(ChecksumFold(sum), 0xddf2);
  }
}

// The sum the checksum defines, one big-endian word at a time: what the fast sum must equal.
uint16_t Reference(std::span<const uint8_t> data) {
  uint64_t sum = 0;
  for (size_t i = 0; i + 1 < data.size(); i += 2) sum += (uint32_t{data[i]} << 8) | data[i + 1];
  if (data.size() % 2 != 0) sum += uint32_t{data.back()} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

TEST(ChecksumTest, AgreesWithWordByWordSumsAtEveryLengthAndAlignment) {
  const std::vector<uint8_t> random = [] {
    std::mt19937 rng(7);
    std::vector<uint8_t> v(1600 + 8);
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }();
  const std::vector<uint8_t> ones(1600 + 8, 0xFF);
  for (const std::vector<uint8_t>* data : {&random, &ones}) {
    for (size_t start = 0; start < 8; ++start) {
      for (size_t len = 0; len <= 1600; len += (len < 70 ? 1 : 37)) {
        std::span<const uint8_t> piece(data->data() + start, len);
        ASSERT_EQ(ChecksumFold(ChecksumAdd(piece, 0)), Reference(piece))
            << "start " << start << " length " << len;
        // Carried on from an earlier sum after an even split, as pseudo-headers are.
        const size_t split = len / 4 * 2;
        const uint64_t chained =
            ChecksumAdd(piece.subspan(split), ChecksumAdd(piece.first(split), 0));
        ASSERT_EQ(ChecksumFold(chained), Reference(piece)) << "split at " << split;
        // Copied as it is summed, to a destination of another alignment.
        std::vector<uint8_t> copy(len + 3, 0xA5);
        const uint64_t copied = ChecksumCopy(copy.data() + 3, piece, 0);
        ASSERT_EQ(ChecksumFold(copied), Reference(piece)) << "copied, length " << len;
        ASSERT_TRUE(std::equal(piece.begin(), piece.end(), copy.begin() + 3)) << len;
      }
    }
  }
}

TEST(ChecksumTest, CompletesAPartialChecksumWithinThePacket) {
  // UDP from 10.0.0.1 to 10.0.0.2 whose checksum field holds the pseudo-header's sum.
  std::vector<uint8_t> udp{0x30, 0x39, 0x00, 0x35, 0x00, 0x0d, 0, 0, 'h', 'e', 'l', 'l', 'o'};
  const uint64_t pseudo = 0x0a00 + 0x0001 + 0x0a00 + 0x0002 + 17 + udp.size();
  const uint16_t partial = ChecksumFold(pseudo);
  udp[6] = uint8_t(partial >> 8);
  udp[7] = uint8_t(partial);
  ASSERT_TRUE(CompleteChecksum(udp, 0, 6));
  EXPECT_EQ(ChecksumFold(ChecksumAdd(udp, pseudo)), 0xffff);

  // The field must lie wholly inside the packet.
  EXPECT_FALSE(CompleteChecksum(udp, 0, 12));
  EXPECT_FALSE(CompleteChecksum(udp, 12, 0));
  EXPECT_TRUE(CompleteChecksum(udp, 1, 10));
}

}  // namespace
}  // namespace qv::wg
