/*
 * Makes and checks challenge answers: NewChallenge draws a nonce, ProveChallenge turns it and the
 * secret into a MAC, and VerifyProof recomputes that MAC and compares.
 */
#include "client/control_proof.h"

#include <array>
#include <cstdint>
#include <span>

#include "base/compare.h"
#include "base/encoding.h"
#include "base/rand.h"
#include "wg/crypto.h"

namespace qv::client {

namespace {

constexpr size_t kChallengeBytes = 32;
constexpr std::string_view kLabel = "quorvane control proof v1";

// The span only points into s, so the string must outlive it.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<std::string> NewChallenge() {
  std::array<uint8_t, kChallengeBytes> nonce{};
  if (auto r = RandomFill(nonce); !r) return Fail(r.error());
  return HexEncode(nonce);
}

std::optional<std::string> ProveChallenge(std::string_view secret, std::string_view challenge) {
  std::array<uint8_t, kChallengeBytes> nonce{};
  // 64 digits fill the 32-byte nonce exactly; the size test comes first, so shorter or longer
  // input never reaches the decoder.
  if (secret.empty() || challenge.size() != 2 * kChallengeBytes ||
      !HexDecodeInto(challenge, nonce)) {
    return std::nullopt;
  }
  std::array<uint8_t, wg::kKeyLen> mac{};
  wg::Hmac(mac, Bytes(secret), {Bytes(kLabel), std::span<const uint8_t>(nonce)});
  return HexEncode(mac);
}

bool VerifyProof(std::string_view secret, std::string_view challenge, std::string_view proof) {
  if (secret.empty()) return false;
  auto want = ProveChallenge(secret, challenge);
  // A malformed challenge leaves want empty, and so fails.
  return want && SameSecret(*want, proof);
}

}  // namespace qv::client
