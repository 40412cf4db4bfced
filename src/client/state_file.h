// The client state file "client.json": everything the client remembers between runs.
#pragma once

#include <string>

#include "base/error.h"

namespace qv {
class JsonFields;
}

namespace qv::client {

// The stored record; the field order is the key order of the written file.
struct fileConfig {
  std::string ServerURL;   // "server"
  std::string AuthKey;     // "authKey"
  std::string Hostname;    // "hostname"
  std::string PrivateKey;  // "privateKey", standard Base64
  std::string NodeID;      // "nodeId", omitted when empty
  std::string Token;       // "token", omitted when empty
  std::string Address;     // "address", omitted when empty
  std::string CIDR;        // "cidr", omitted when empty
};

void BindJson(JsonFields& f, fileConfig& c);

// %ProgramData%\QuorVane\client.json, or "client.json" in the working folder when the
// variable is empty or unset.
std::string DefaultConfigPath();

// A missing file is a first start: an empty record and no error. Any other failure (including
// an empty or malformed file) gives an empty record and the error.
Result<fileConfig> loadConfig(const std::string& path);

// The exact bytes of the file: two-space indented JSON and one trailing line feed.
std::string encodeConfig(const fileConfig& c);

// Creates the folder owner-only if needed and replaces the file atomically: the old file stays
// in place until the new one is complete on disk, since it holds the only copy of the key.
Result<void> saveConfig(const std::string& path, const fileConfig& c);

}  // namespace qv::client
