/*
 * Generates ChaCha20 key stream for up to sixteen independent blocks in one AVX-512 pass. Run
 * hands the pending arrays to RunLanes, which keeps one state word of all lanes in each register,
 * so a quarter round advances sixteen blocks together. Transpose then regroups the registers to
 * one per lane for the XOR and store. Without the vector code the availability check answers false
 * and Run aborts.
 */
#include "wg/chacha_lanes.h"

#include <cstdlib>
#include <cstring>

#include "wg/avx512.h"

namespace qv::wg {

#ifdef QV_HAVE_AVX512

bool ChaChaLanesAvailable() { return HaveAvx512(); }

namespace {

QV_AVX512_BEGIN

QV_AVX512 inline void QuarterRound(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  a = _mm512_add_epi32(a, b);
  d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 16);
  c = _mm512_add_epi32(c, d);
  b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 12);
  a = _mm512_add_epi32(a, b);
  d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 8);
  c = _mm512_add_epi32(c, d);
  b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 7);
}

// Word w of every lane's state in x[w]; on return x[l] holds lane l's 64 output bytes.
QV_AVX512 inline void Transpose(__m512i x[16]) {
  __m512i t[16];
#pragma GCC unroll 4
  for (int g = 0; g < 4; ++g) {  // words 4g..4g+3: 4x4 transposes within each 128-bit chunk
    __m512i a = x[4 * g], b = x[4 * g + 1], c = x[4 * g + 2], d = x[4 * g + 3];
    // In chunk 0 with g = 0, ab_lo is words 0 and 1 of lane 0, then of lane 1, and cd_lo is words
    // 2 and 3 likewise; joining their low halves puts words 0 to 3 of lane 0 in t[0].
    __m512i ab_lo = _mm512_unpacklo_epi32(a, b), ab_hi = _mm512_unpackhi_epi32(a, b);
    __m512i cd_lo = _mm512_unpacklo_epi32(c, d), cd_hi = _mm512_unpackhi_epi32(c, d);
    // t[4 * s + g]: words 4g..4g+3 of lane 4 * chunk + s, in each chunk.
    t[0 + g] = _mm512_unpacklo_epi64(ab_lo, cd_lo);
    t[4 + g] = _mm512_unpackhi_epi64(ab_lo, cd_lo);
    t[8 + g] = _mm512_unpacklo_epi64(ab_hi, cd_hi);
    t[12 + g] = _mm512_unpackhi_epi64(ab_hi, cd_hi);
  }
#pragma GCC unroll 4
  for (int s = 0; s < 4; ++s) {  // then the 128-bit chunks across the four word groups
    const __m512i* v = t + 4 * s;
    // 0x44 takes chunks 0 and 1 of each operand, 0xEE chunks 2 and 3; then 0x88 keeps the even
    // chunks and 0xDD the odd. For s = 1, x[5] gets chunk 1 of t[4] to t[7]: lane 5, words 0 to
    // 15.
    __m512i p = _mm512_shuffle_i32x4(v[0], v[1], 0x44), q = _mm512_shuffle_i32x4(v[0], v[1], 0xEE);
    __m512i r = _mm512_shuffle_i32x4(v[2], v[3], 0x44), u = _mm512_shuffle_i32x4(v[2], v[3], 0xEE);
    x[0 + s] = _mm512_shuffle_i32x4(p, r, 0x88);
    x[4 + s] = _mm512_shuffle_i32x4(p, r, 0xDD);
    x[8 + s] = _mm512_shuffle_i32x4(q, u, 0x88);
    x[12 + s] = _mm512_shuffle_i32x4(q, u, 0xDD);
  }
}

// One pass over n lanes (the rest of the sixteen are computed and dropped).
struct LaneArrays {
  // The counter and nonce arrays must be 64-byte aligned and sixteen words long: RunLanes reads
  // them whole with aligned loads, whatever n is.
  const uint32_t* counter;
  const uint32_t* nonce[3];
  const uint8_t* const* in;
  uint8_t* const* out;
  const uint32_t* len;
};

QV_AVX512 void RunLanes(const Key32& key, const LaneArrays& lanes, size_t n) {
  uint32_t k[8];
  std::memcpy(k, key.data(), sizeof k);  // little-endian words
  const __m512i init[16] = {_mm512_set1_epi32(0x61707865),
                            _mm512_set1_epi32(0x3320646e),
                            _mm512_set1_epi32(0x79622d32),
                            _mm512_set1_epi32(0x6b206574),
                            _mm512_set1_epi32(static_cast<int>(k[0])),
                            _mm512_set1_epi32(static_cast<int>(k[1])),
                            _mm512_set1_epi32(static_cast<int>(k[2])),
                            _mm512_set1_epi32(static_cast<int>(k[3])),
                            _mm512_set1_epi32(static_cast<int>(k[4])),
                            _mm512_set1_epi32(static_cast<int>(k[5])),
                            _mm512_set1_epi32(static_cast<int>(k[6])),
                            _mm512_set1_epi32(static_cast<int>(k[7])),
                            _mm512_load_si512(lanes.counter),
                            _mm512_load_si512(lanes.nonce[0]),
                            _mm512_load_si512(lanes.nonce[1]),
                            _mm512_load_si512(lanes.nonce[2])};
  __m512i x[16];
#pragma GCC unroll 16
  for (int w = 0; w < 16; ++w) x[w] = init[w];
#pragma GCC unroll 10
  // Each pass is a double round, four columns and then four diagonals, which makes ChaCha20's
  // twenty rounds.
  for (int round = 0; round < 10; ++round) {
    QuarterRound(x[0], x[4], x[8], x[12]);
    QuarterRound(x[1], x[5], x[9], x[13]);
    QuarterRound(x[2], x[6], x[10], x[14]);
    QuarterRound(x[3], x[7], x[11], x[15]);
    QuarterRound(x[0], x[5], x[10], x[15]);
    QuarterRound(x[1], x[6], x[11], x[12]);
    QuarterRound(x[2], x[7], x[8], x[13]);
    QuarterRound(x[3], x[4], x[9], x[14]);
  }
#pragma GCC unroll 16
  // Without adding the starting state back, the rounds could be undone from known key stream to
  // reach the key.
  for (int w = 0; w < 16; ++w) x[w] = _mm512_add_epi32(x[w], init[w]);
  Transpose(x);
  // Unrolled, so each lane's block stays in its register.
#pragma GCC unroll 16
  for (size_t l = 0; l < 16; ++l) {
    // Entries from n on may hold null or an earlier pass's pointers, so they must not be followed.
    if (l >= n) break;
    const uint8_t* in = lanes.in[l];
    if (lanes.len[l] == 64) {
      __m512i out = in == nullptr ? x[l] : _mm512_xor_si512(x[l], _mm512_loadu_si512(in));
      _mm512_storeu_si512(lanes.out[l], out);
    } else {
      // A full block takes the other branch because shifting a 64-bit value by 64 is undefined.
      // For len 16 the mask is 0xFFFF: bytes 0 to 15 are read and written, and masked-off bytes
      // are not touched, so a buffer may end right at len.
      const __mmask64 m = (uint64_t{1} << lanes.len[l]) - 1;
      __m512i out = in == nullptr ? x[l] : _mm512_xor_si512(x[l], _mm512_maskz_loadu_epi8(m, in));
      _mm512_mask_storeu_epi8(lanes.out[l], m, out);
    }
  }
  Wipe(k, sizeof k);
}

QV_AVX512_END

}  // namespace

void ChaChaLanes::Run() {
  const LaneArrays lanes{counter_.data(),
                         {nonce0_.data(), nonce1_.data(), nonce2_.data()},
                         in_.data(),
                         out_.data(),
                         len_.data()};
  RunLanes(key_, lanes, count_);
  // Add uses count_ as its next index, so a full batch must reset it before another lane arrives.
  count_ = 0;
}

#else  // no vector form for this architecture

bool ChaChaLanesAvailable() { return false; }
void ChaChaLanes::Run() { std::abort(); }  // callers check ChaChaLanesAvailable first

#endif

}  // namespace qv::wg
