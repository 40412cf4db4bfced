// The client state file "client.json": everything the client remembers between runs.
#pragma once

#include <string>

#include "base/error.h"

namespace qv {
class JsonFields;
}

namespace qv::client {

// The stored record; the field order is the key order of the written file.
struct FileConfig {
  std::string server_url;   // "server"
  std::string auth_key;     // "authKey"
  std::string hostname;     // "hostname"
  std::string private_key;  // "privateKey", standard Base64
  std::string node_id;      // "nodeId", omitted when empty
  std::string token;        // "token", omitted when empty
  std::string address;      // "address", omitted when empty
  std::string cidr;         // "cidr", omitted when empty
};

void BindJson(JsonFields& f, FileConfig& c);

// %ProgramData%\QuorVane\client.json, or "client.json" in the working folder when the
// variable is empty or unset.
std::string DefaultConfigPath();

// Both take a relative path against the working folder, made absolute so that the folder
// actually used is checked as any state folder is; a refusal of the working folder says to give
// --config a path in a folder of the user's own.
//
// A missing file is a first start: an empty record and no error. Any other failure (including
// an empty or malformed file, or one that is not ours alone: see ReadOwnerOnlyFile) gives an
// empty record and the error.
// When the file had to be shut to others before it could be read, *repaired (when given) gets
// a line saying so, for the log.
Result<FileConfig> LoadConfig(const std::string& path, std::string* repaired = nullptr);

// The exact bytes of the file: two-space indented JSON and one trailing line feed.
std::string EncodeConfig(const FileConfig& c);

// Creates the folder owner-only if needed and replaces the file atomically: the old file stays
// in place until the new one is complete on disk, since it holds the only copy of the key.
Result<void> SaveConfig(const std::string& path, const FileConfig& c);

}  // namespace qv::client
