// The proof that an answer on the control port comes from the agent that wrote the control
// file. A port named in a stale control file may by now belong to any local process; an
// answer counts only when it carries a MAC, under the run's secret, of a nonce the asker has
// just chosen. The asker sends no secret to find that out, so a process that took the port over
// learns nothing it could use, and the agent's answer cannot be replayed to a later asker.
//
//   request:  Quorvane-Challenge: <64 hex digits, 32 random bytes>
//   answer:   Quorvane-Proof: <64 hex digits, HMAC-BLAKE2s(secret, label || challenge)>
//
// The agent answers a challenge on every request to its routes, with or without the secret, so
// that the proof never depends on being let in. The label keeps the MAC from meaning anything
// anywhere else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::client {

inline constexpr std::string_view kChallengeHeader = "Quorvane-Challenge";
inline constexpr std::string_view kProofHeader = "Quorvane-Proof";

// A fresh challenge: 32 random bytes as lower-case hex.
Result<std::string> NewChallenge();

// The proof of a challenge under secret; nothing when the challenge is not 64 hex digits (the
// agent then adds no proof to its answer) or the secret is empty.
std::optional<std::string> ProveChallenge(std::string_view secret, std::string_view challenge);

// Whether proof answers challenge under secret. An empty secret proves nothing.
bool VerifyProof(std::string_view secret, std::string_view challenge, std::string_view proof);

}  // namespace qv::client
