#include "wg/checksum.h"

#include <cstddef>
#include <cstring>

#include "wg/avx512.h"

namespace qv::wg {

namespace {

// A sum of little-endian words of any width, folded to 16 bits, is the checksum byte-swapped
// (RFC 1071: the ones' complement sum does not depend on how the bytes are paired); this turns
// it back and adds it to sum.
uint64_t AddSwapped(uint64_t le_sum, uint64_t sum) {
  const uint64_t le = ChecksumFold(le_sum);
  return sum + (((le & 0xFF) << 8) | (le >> 8));
}

#ifdef QV_HAVE_AVX512

// Below this the scalar loop is as fast.
constexpr size_t kVectorFrom = 128;

// The 32-bit halves of each 64-bit lane summed into 64-bit lanes: no carry is lost (a packet
// adds at most 2^11 per lane of 64 KB), and 2^32 is 1 modulo 2^16 - 1, so the folded total is
// that of the 16-bit words. With dst, each 64 bytes are stored as they are summed.
QV_AVX512_BEGIN
QV_AVX512 uint64_t VectorSum(uint8_t* dst, const uint8_t* src, size_t n) {
  const __m512i low = _mm512_set1_epi64(0xFFFFFFFF);
  __m512i a = _mm512_setzero_si512();
  __m512i b = _mm512_setzero_si512();
  for (; n >= 64; src += 64, n -= 64) {
    const __m512i v = _mm512_loadu_si512(src);
    if (dst != nullptr) {
      _mm512_storeu_si512(dst, v);
      dst += 64;
    }
    a = _mm512_add_epi64(a, _mm512_and_si512(v, low));
    b = _mm512_add_epi64(b, _mm512_srli_epi64(v, 32));
  }
  if (n != 0) {
    // Masked off bytes read as zero; the tail keeps its bytes' positions.
    const __mmask64 m = (uint64_t{1} << n) - 1;
    const __m512i v = _mm512_maskz_loadu_epi8(m, src);
    if (dst != nullptr) _mm512_mask_storeu_epi8(dst, m, v);
    a = _mm512_add_epi64(a, _mm512_and_si512(v, low));
    b = _mm512_add_epi64(b, _mm512_srli_epi64(v, 32));
  }
  return _mm512_reduce_add_epi64(_mm512_add_epi64(a, b));
}
QV_AVX512_END
#endif

}  // namespace

uint64_t ChecksumAdd(std::span<const uint8_t> data, uint64_t sum) {
#ifdef QV_HAVE_AVX512
  if (data.size() >= kVectorFrom && HaveAvx512()) {
    return AddSwapped(VectorSum(nullptr, data.data(), data.size()), sum);
  }
#endif
  // Native little-endian 64-bit words, at one add per 8 bytes rather than a byte-by-byte
  // big-endian load per 2. Two 128-bit accumulators keep the carries (no packet comes near 2^64
  // words) and let the two chains run side by side.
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
  return AddSwapped(lo, sum);
}

uint64_t ChecksumCopy(uint8_t* dst, std::span<const uint8_t> src, uint64_t sum) {
#ifdef QV_HAVE_AVX512
  if (src.size() >= kVectorFrom && HaveAvx512()) {
    return AddSwapped(VectorSum(dst, src.data(), src.size()), sum);
  }
#endif
  if (!src.empty()) std::memcpy(dst, src.data(), src.size());
  return ChecksumAdd(src, sum);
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
