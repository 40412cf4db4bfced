// The front end's half of the control protocol: finding a running agent through the control
// file beside the state file, making it prove the run's secret, and asking it for its status or
// to stop. The agent's half is control_server.h.
//
// A control file is stale, and is removed, only when nothing listens on its port (the
// connection is refused), when something else answers there (no proof of the secret), or when
// the process that wrote it is gone. Any other failure (a time-out, or a connect that fails
// because a local user has taken every ephemeral port) may hide a live agent: its file stays and
// the agent is "not answering".
#pragma once

#include <string>

#include "base/error.h"
#include "client/status.h"

namespace qv::client {

// "Quorvane is not running".
const Error& ErrNotRunning();

// "Quorvane is not answering at <url>": the control port neither refused nor answered, so an
// agent may be running but too busy to answer; nothing is removed and nothing is started.
Error NotAnswering(const std::string& url);

// Whether an agent answers for this state file. Only an answer that proves the control file's
// secret (control_proof.h) within 500 ms counts as a running agent. A control file that is
// refused as not ours alone (ErrNotOwnerOnly), or that a process without an administrator's
// rights may not read (ErrAccessDenied), is an error rather than "not running": an agent may
// well be running behind it. Any other unreadable file means no agent, and stays.
struct ControlState {
  enum class Agent { kNotRunning, kRunning, kNotAnswering };
  std::string url;
  std::string secret;
  Agent agent = Agent::kNotRunning;
};
Result<ControlState> ControlUp(const std::string& config_path);

// GET /status from the running agent st found, within 3 seconds, decoded. A refused connection
// removes the control file and gives ErrNotRunning(); another transport failure gives
// NotAnswering; a body that is no record gives the decoder's error.
Result<Status> RequestStatus(const std::string& config_path, const ControlState& st);

// POST /shutdown to the running agent st found, with no time limit of its own; the first 256
// bytes of the answer, trimmed. A failure is "shutdown: <cause>", and a refused connection also
// removes the control file.
Result<std::string> RequestShutdown(const std::string& config_path, const ControlState& st);

}  // namespace qv::client
