// A raw HTTP exchange for server tests: bytes written as they are, whatever the server sends
// back read until it closes the connection or the time passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qv::testutil {

// Connects to 127.0.0.1:port, writes bytes and returns what comes back within `within`, up to
// the end of the connection.
std::string RawExchange(uint16_t port, const std::string& bytes,
                        std::chrono::milliseconds within = std::chrono::seconds(5));

}  // namespace qv::testutil
