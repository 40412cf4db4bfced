#include "wg/checksum.h"

#include <cstddef>
#include <cstring>

namespace qv::wg {

uint64_t ChecksumAdd(std::span<const uint8_t> data, uint64_t sum) {
  // The ones' complement sum does not depend on how the bytes are paired (RFC 1071): summed as
  // native little-endian 64-bit words it comes out byte-swapped, at one add per 8 bytes rather
  // than a byte-by-byte big-endian load per 2. Two 128-bit accumulators keep the carries (no
  // packet comes near 2^64 words) and let the two chains run side by side.
  const uint8_t* p = data.data();
  size_t n = data.size();
  unsigned __int128 a = 0;
  unsigned __int128 b = 0;
  for (; n >= 16; p += 16, n -= 16) {
    uint64_t w0;
    uint64_t w1;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    a += w0;
    b += w1;
  }
  if (n != 0) {
    // The tail keeps its bytes' positions, so an odd last byte is the high half of its
    // big-endian word, as the checksum defines it.
    uint64_t w[2] = {0, 0};
    std::memcpy(w, p, n);
    a += w[0];
    b += w[1];
  }
  a += b;
  uint64_t lo = static_cast<uint64_t>(a);
  const uint64_t hi = static_cast<uint64_t>(a >> 64);
  lo += hi;
  if (lo < hi) ++lo;  // end-around carry
  const uint64_t le = ChecksumFold(lo);
  return sum + (((le & 0xFF) << 8) | (le >> 8));
}

uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

bool CompleteChecksum(std::span<uint8_t> packet, uint16_t csum_start, uint16_t csum_offset) {
  if (size_t{csum_start} + csum_offset + 2 > packet.size()) return false;
  // The field holds the pseudo-header sum already; it takes part in the sum as it is.
  const uint16_t c =
      static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(packet.subspan(csum_start), 0)));
  uint8_t* field = packet.data() + csum_start + csum_offset;
  field[0] = uint8_t(c >> 8);
  field[1] = uint8_t(c);
  return true;
}

}  // namespace qv::wg
