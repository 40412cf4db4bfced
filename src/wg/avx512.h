// AVX-512 code compiled function by function, for a build that targets plain x86-64: such a
// function carries QV_AVX512, and its callers ask HaveAvx512() first. Between
// QV_AVX512_BEGIN and QV_AVX512_END, GCC 12's false warnings about the undefined vector its
// intrinsics pass themselves (_mm512_undefined_epi32) are off.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#define QV_HAVE_AVX512 1
#define QV_AVX512 __attribute__((target("avx512f,avx512bw")))

#ifdef __clang__
#define QV_AVX512_BEGIN
#define QV_AVX512_END
#else
#define QV_AVX512_BEGIN                                                                \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wuninitialized\"") \
      _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define QV_AVX512_END _Pragma("GCC diagnostic pop")
#endif

namespace qv::wg {

// AVX-512 F and BW, the two the functions here use.
inline bool HaveAvx512() {
  static const bool kHave = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return kHave;
}

}  // namespace qv::wg
#endif
