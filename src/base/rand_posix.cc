#include <sys/random.h>

#include <cerrno>

#include "base/rand.h"

namespace qv {

Result<void> RandomFill(std::span<uint8_t> out) {
  // getrandom returns short counts for large requests and when a signal arrives.
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("getrandom", errno));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace qv
