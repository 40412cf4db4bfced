/*
 * Stands in for the tunnel engine: it notes what the agent asks, in order, and fails where a test
 * says so. Calls are recorded before the failure is returned, so a refused one still counts.
 */
#include "client/testing/fake_engine.h"

#include <algorithm>

namespace qv::client {

Result<void> FakeEngine::IpcSet(std::string_view text) {
  calls.emplace_back(text);
  if (text.starts_with("private_key=")) {
    // The prefix has 12 characters, the key 64 and the newline 1, so 77 in all. The first
    // character that is not a lowercase hex digit must be that newline, at offset 76.
    const bool hex = text.size() == 12 + 64 + 1 &&
                     text.find_first_not_of("0123456789abcdef", 12) == 12 + 64 &&
                     text.back() == '\n';
    Record(hex ? "ipc private_key=<64 hex>" : "ipc private_key=<malformed>");
  } else {
    Record("ipc " + std::to_string(std::count(text.begin(), text.end(), '\n')));
  }
  if (refuse_ipc) return Fail(*refuse_ipc);
  return Ok();
}

Result<void> FakeEngine::Up() {
  Record("up");
  if (fail_up) return Fail(*fail_up);
  return Ok();
}

void FakeEngine::Close() {
  Record(!control_file.empty() && std::filesystem::is_regular_file(control_file)
             ? "close with the control file there"
             : "close");
}

void FakeEngine::RenewSessions(Clock::Duration unseen) {
  // The cast drops the fraction: 4999 ms is recorded as 4s.
  Record("renew " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(unseen).count()) + "s");
}

}  // namespace qv::client
