// The Internet checksum that IPv4 headers, TCP and UDP carry: the ones' complement sum of the
// data as big-endian 16-bit words. A tunnel device that lets the host offload checksums
// computes them here.
#pragma once

#include <cstdint>
#include <span>

namespace qv::wg {

// The Internet checksum of data added to sum, not yet folded or inverted.
uint64_t ChecksumAdd(std::span<const uint8_t> data, uint64_t sum);
// Copies src to dst (which must not overlap it) and returns ChecksumAdd(src, sum): one pass over
// the bytes instead of two.
uint64_t ChecksumCopy(uint8_t* dst, std::span<const uint8_t> src, uint64_t sum);
uint16_t ChecksumFold(uint64_t sum);

// Completes a checksum the sender left partial: the ones' complement sum from csum_start to
// the end goes into the 16 bits at csum_start + csum_offset. False when the offsets do not fit
// the packet.
bool CompleteChecksum(std::span<uint8_t> packet, uint16_t csum_start, uint16_t csum_offset);

}  // namespace qv::wg
