// The control file: control.json beside the state file, where a running agent publishes the
// loopback URL of its control endpoint and the per-run secret that every request must carry.
// Owner-only, like the state file, since the secret is what keeps other local users out.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace qv::client {

// The control file's record.
struct ControlFile {
  int64_t pid = 0;
  std::string url;
  std::string secret;  // absent in files of agents that predate the secret
};
void BindJson(JsonFields& f, ControlFile& c);

// The control file of a state file: control.json in the same folder.
std::string ControlPath(const std::string& config_path);
// Writes {"pid":..,"url":..,"secret":..} and a line feed in place, owner-only.
Result<void> WriteControl(const std::string& config_path, const std::string& url,
                          const std::string& secret);
// Reads and decodes the control file, only if it is ours alone (ReadOwnerOnlyFile). A read
// error (a missing file too) is returned as is.
Result<ControlFile> ReadControl(const std::string& config_path);
// Deletes the control file; a failure, a missing file included, is ignored.
void RemoveControl(const std::string& config_path);

// Where a running agent listens, the secret it wants to see and the process that wrote it.
struct ControlUrl {
  std::string url;
  std::string secret;
  int64_t pid = 0;
};
// The control file's URL and secret; "empty control url" when the URL is missing.
Result<ControlUrl> ReadControlUrl(const std::string& config_path);
// The front end's name for removeControl.
void ForgetControl(const std::string& config_path);

}  // namespace qv::client
