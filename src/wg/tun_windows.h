// A Wintun adapter as the engine's tunnel device (Windows only). wintun.dll is loaded at run
// time from the executable's folder or the system folder, never from the search path or the
// working folder, so a DLL dropped anywhere else is never run with our rights. The adapter
// exists while the device is open; Close ends its session and removes it.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "wg/tun.h"

namespace qv::wg {

// Creates the adapter `name` with tunnel type "WireGuard" and no fixed GUID, starts its
// session, and reports mtu as its MTU and name as its name. Errors: "Error creating interface:
// %w" (a wintun.dll that cannot be loaded, or lacks a function we use, included) and "Error
// starting session: %w". Creating an adapter needs Administrator rights.
Result<std::unique_ptr<TunDevice>> CreateWintunTun(std::string_view name, int mtu);

}  // namespace qv::wg
