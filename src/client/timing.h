// The periods and limits of the agent's run and of its synchronisations, in one place. The
// defaults are the product's; tests move a FakeClock through them instead of changing them,
// except where real sockets set the pace.
#pragma once

#include <chrono>

namespace qv::client {

struct Timing {
  std::chrono::milliseconds retry{2000};          // between registration attempts
  std::chrono::milliseconds tick{3000};           // between synchronisations
  std::chrono::milliseconds early_gap{500};       // at least this from one synchronisation's start
                                                  // to the start of one asked for early
  std::chrono::milliseconds observed_wait{1000};  // for the relay's address reply
  std::chrono::milliseconds observed_step{50};    // between looks for it meanwhile
  std::chrono::milliseconds header_limit{5000};   // control request headers
  std::chrono::milliseconds control_shutdown{2000};  // control endpoint's grace on the way out
  std::chrono::milliseconds reregister_gap{60000};   // at least this between registrations made
                                                     // because the coordinator refused the token
  std::chrono::milliseconds pause_look{1000};        // between looks at the clocks
  // The least unseen time taken as a pause: well above a busy machine's scheduling delays, well
  // below the engine's handshake and keepalive periods.
  std::chrono::milliseconds pause_least{4000};
};

}  // namespace qv::client
