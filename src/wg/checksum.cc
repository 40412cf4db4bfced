#include "wg/checksum.h"

#include <cstddef>

namespace qv::wg {

uint64_t ChecksumAdd(std::span<const uint8_t> data, uint64_t sum) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  // Sums 32-bit words into 64 bits (no carry is lost before folding), big-endian pairs as
  // the checksum defines them.
  while (n >= 4) {
    sum += (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    sum += (uint32_t{p[0]} << 8) | p[1];
    p += 2;
    n -= 2;
  }
  if (n == 1) sum += uint32_t{p[0]} << 8;
  return sum;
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
