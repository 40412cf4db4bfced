// A Wintun adapter as the engine's tunnel device (Windows only). wintun.dll is loaded at run
// time from the executable's folder or the system folder, never from the search path or the
// working folder, so a DLL dropped anywhere else is never run with our rights. The adapter
// exists while the device is open; Close ends its session and removes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "wg/tun.h"

namespace qv::wg {

// Creates the adapter `name` with tunnel type "WireGuard" and no fixed GUID, starts its
// session, and reports mtu as its MTU and name as its name. Errors: "Error creating interface:
// <cause>" (a wintun.dll that cannot be loaded, or lacks a function we use, included) and "Error
// starting session: <cause>". Creating an adapter needs Administrator rights.
Result<std::unique_ptr<TunDevice>> CreateWintunTun(std::string_view name, int mtu);

// What CreateWintunTun returns, for callers that want its counters.
//
// Read drains every packet already in the receive ring, up to the batch, and only then waits,
// on the session's read event and on Close, so an idle adapter costs no CPU and Close wakes a
// blocked Read at once with ErrClosed. Write copies each packet into the send ring; when the
// ring is full the packet is dropped and counted (and left out of the count Write returns), as
// a full queue on a wire would lose it, rather than failing the engine. One thread reads, any
// threads write; Close is idempotent, may be called from any thread, and waits until no call
// is inside the session before it ends the session and then closes the adapter. MTU and Name
// fail with ErrClosed after Close.
class WintunTun : public TunDevice {
 public:
  // Packets Write dropped because the send ring was full.
  virtual uint64_t RingFullDrops() const = 0;
  // Packets Read dropped because they did not fit the caller's buffer after the offset.
  virtual uint64_t OversizeDrops() const = 0;

  // Packets taken per Read: enough to amortise the wake-up under load.
  static constexpr size_t kBatchSize = 64;
  // The session's ring size: a power of two in the 128 KiB to 64 MiB Wintun allows, large
  // enough for the bursts a fast sender queues while our reader is off the CPU.
  static constexpr uint32_t kRingCapacity = 8u << 20;
};

}  // namespace qv::wg
