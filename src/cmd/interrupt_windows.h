// Windows only: the Service Control Manager's way into the console interrupt of interrupt.h.
#pragma once

namespace qv::cmd {

// Delivers a stop as the console's Ctrl+C does: to the live subscription's cancel function, or,
// when none lives yet, to the next subscription made, which then cancels at once. For a
// service's stop, shutdown and preshutdown, so that they take the console's clean-up path.
void InterruptFromService();

}  // namespace qv::cmd
