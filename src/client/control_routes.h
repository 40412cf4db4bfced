// The control endpoint's routes, the one place both halves of the control protocol take them
// from: the agent's server (control_server.h) and the front end's client (control_client.h).
#pragma once

#include <string_view>

namespace qv::client {

inline constexpr std::string_view kStatusRoute = "/status";
inline constexpr std::string_view kShutdownRoute = "/shutdown";

}  // namespace qv::client
