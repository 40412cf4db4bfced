#include <windows.h>
// After windows.h, which defines its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>

#include "base/rand.h"

namespace qv {

Result<void> RandomFill(std::span<uint8_t> out) {
  // One call takes at most a ULONG's worth of bytes.
  size_t done = 0;
  while (done < out.size()) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(out.size() - done, 1u << 30));
    const NTSTATUS status =
        BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      char text[64];
      std::snprintf(text, sizeof text, "BCryptGenRandom: NTSTATUS 0x%08lx",
                    static_cast<unsigned long>(status));
      return Fail(text);
    }
    done += n;
  }
  return Ok();
}

}  // namespace qv
