#include "base/compare.h"

namespace qv {

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  uint8_t acc = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    acc |= a[i] ^ b[i];
    // Hides acc's value from the optimiser, so the loop cannot stop early once it is known.
    __asm__ __volatile__("" : "+r"(acc));
  }
  return acc == 0;
}

bool SameSecret(std::string_view a, std::string_view b) {
  return ConstantTimeEqual({reinterpret_cast<const uint8_t*>(a.data()), a.size()},
                           {reinterpret_cast<const uint8_t*>(b.data()), b.size()});
}

}  // namespace qv
