// Waiting in real time for something another thread or process brings about, for tests that run
// real sockets or threads and so cannot move a fake clock.
#pragma once

#include <chrono>
#include <functional>

namespace qv::testutil {

// Checks cond every step until it holds or limit has passed; true when it held. cond is checked
// once more at the end, so a condition that comes true at the last moment counts.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(5));

}  // namespace qv::testutil
