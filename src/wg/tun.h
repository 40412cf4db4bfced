// The engine's device seam: where plaintext IP packets come from and go to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace qv::wg {

enum class TunEvent { kUp, kDown, kMtuUpdate };

// Thread-safety: one thread reads, any threads write; Close may be called from any thread and
// wakes a blocked Read, which then returns an error for which Is(err, ErrClosed()) holds.
class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // Reads up to bufs.size() (at most BatchSize()) packets. Packet i is written to
  // bufs[i].subspan(offset) and its length stored in sizes[i]; returns the count (>= 1).
  // The offset leaves headroom in front of each packet so the engine can build its message
  // around it without copying.
  virtual Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) = 0;
  // Writes each bufs[i].subspan(offset) as one packet. Returns the count written.
  virtual Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;
  virtual Result<int> Mtu() = 0;
  virtual Result<std::string> Name() = 0;
  // Blocks until the next device event; nothing once the device is closed.
  virtual std::optional<TunEvent> NextEvent() = 0;
  virtual size_t BatchSize() const = 0;
  virtual Result<void> Close() = 0;
};

}  // namespace qv::wg
