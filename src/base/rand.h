// Random bytes from the operating system's cryptographically secure source, for keys and
// secrets. The source never runs dry once the system has seeded it; a failure (the call
// refused, say by a sandbox) is returned, never papered over with weaker bytes.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace qv {

// Fills all of out, however large, or returns the source's error.
Result<void> RandomFill(std::span<uint8_t> out);

}  // namespace qv
