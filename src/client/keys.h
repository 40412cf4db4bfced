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
const Error& ErrBadKey();

struct KeyPair {
  wg::Key32 priv;       // the scalar exactly as created or stored
  wg::PublicKey pub{};  // X25519(priv, 9)

  std::string PrivateB64() const;  // state file
  std::string PublicB64() const;   // registration request
  std::string PrivateHex() const;  // the engine's "private_key=" line
};

// A fresh pair from the system's secure random source, clamped for X25519.
Result<KeyPair> GenerateKey();
// A stored private key, used exactly as stored (never clamped again).
Result<KeyPair> KeyFromBase64(std::string_view text);
Result<KeyPair> KeyFromPrivate(const std::array<uint8_t, 32>& priv);

// What LoadKeys needs of the agent's options.
struct KeyOptions {
  std::string config_path;
  std::string server_url;
  std::string auth_key;
};

struct LoadedState {
  FileConfig cfg;
  KeyPair keys;
  std::string repaired;  // what reading the state file had to put right, for the log
};

// The agent's first start-up step: loads the state file, lets non-empty options replace the
// stored server URL and auth key, and decodes the stored key or, on the first start, creates a
// pair and stores it before anything else happens. Writes the file only in that last case.
Result<LoadedState> LoadKeys(const KeyOptions& opt);

}  // namespace qv::client
