// The node's Curve25519 key pair: created once on the first start, stored in the state file,
// reused on every later start. Only the public key ever leaves the computer.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "client/state_file.h"
#include "wg/crypto.h"

namespace qv::client {

// "invalid stored private key": the stored key is not standard Base64 of exactly 32 bytes.
const Error& errBadKey();

struct keyPair {
  wg::Key32 priv;       // the scalar exactly as created or stored
  wg::PublicKey pub{};  // X25519(priv, 9)

  std::string privateB64() const;  // state file
  std::string publicB64() const;   // registration request
  std::string privateHex() const;  // the engine's "private_key=" line
};

// A fresh pair from the system's secure random source, clamped for X25519.
Result<keyPair> generateKey();
// A stored private key, used exactly as stored (never clamped again).
Result<keyPair> keyFromBase64(std::string_view text);
Result<keyPair> keyFromPrivate(const std::array<uint8_t, 32>& priv);

// What loadKeys needs of the agent's options.
struct KeyOptions {
  std::string ConfigPath;
  std::string ServerURL;
  std::string AuthKey;
};

struct LoadedState {
  fileConfig cfg;
  keyPair keys;
};

// The agent's first start-up step: loads the state file, lets non-empty options replace the
// stored server URL and auth key, and decodes the stored key or, on the first start, creates a
// pair and stores it before anything else happens. Writes the file only in that last case.
Result<LoadedState> loadKeys(const KeyOptions& opt);

}  // namespace qv::client
