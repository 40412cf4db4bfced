// MAC1, MAC2 and cookie replies: the handshake's defence against floods.
//
// Every handshake message carries mac1 = MAC(Hash("mac1----" || receiver's public key), the message
// up to mac1), so only someone who knows the receiver's public key can make the receiver spend an
// X25519 on it. Under load the receiver also demands mac2 = MAC(cookie, the message up to mac2),
// where the cookie is MAC(secret, the sender's address bytes) and the secret changes every two
// minutes; a sender without a valid cookie gets a cookie reply instead of a handshake: the cookie
// encrypted with XChaCha20-Poly1305 under Hash("cookie--" || receiver's public key), a random
// nonce, and the message's mac1 as associated data. That ties a retried message to an address the
// sender can receive at.
//
// The device decides when it is under load and what to do with a verdict; CookieChecker only
// checks and builds replies (receiving side), CookieGenerator adds MACs to what a peer sends
// and keeps the cookie that peer was given (sending side, one per peer).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "base/clock.h"
#include "wg/crypto.h"
#include "wg/messages.h"

namespace qv::wg {

enum class MacVerdict {
  kDrop,        // mac1 wrong (or not a handshake message): drop silently
  kSendCookie,  // under load without a valid mac2: answer with a cookie reply
  kAccept,      // process the handshake (under load, after rate limiting its source)
};

// Thread-safe.
class CookieChecker {
 public:
  explicit CookieChecker(const Clock& clock = SystemClock::Get());

  // Keys the checker to this device's public key; again whenever the private key changes.
  void Init(const PublicKey& local_public);

  // msg is a whole received initiation or response (any other length fails); src is the
  // sender's address bytes (the endpoint's DstToBytes).
  bool CheckMac1(std::span<const uint8_t> msg) const;
  bool CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> src);
  // The two checks in the order the protocol applies them.
  MacVerdict Check(std::span<const uint8_t> msg, std::span<const uint8_t> src, bool under_load);

  // A cookie reply to msg (an initiation or response whose mac1 checked), addressed to the
  // sender index it carries; nullopt for any other length.
  std::optional<MessageCookieReply> CreateReply(std::span<const uint8_t> msg,
                                                std::span<const uint8_t> src);

 private:
  // The current cookie for src, rotating the secret when it is older than kCookieRefreshTime.
  void CookieFor(std::span<uint8_t, kCookieSize> cookie, std::span<const uint8_t> src);

  const Clock& clock_;
  mutable std::mutex mu_;
  Key32 mac1_key_;    // Hash("mac1----" || our public key)
  Key32 cookie_key_;  // Hash("cookie--" || our public key)
  Key32 secret_;
  bool has_secret_ = false;
  Clock::TimePoint secret_born_{};
};

// Thread-safe.
class CookieGenerator {
 public:
  explicit CookieGenerator(const Clock& clock = SystemClock::Get());

  // Keys the generator to the peer's public key.
  void Init(const PublicKey& remote_public);

  // Fills mac1 and, while a cookie younger than kCookieRefreshTime is held, mac2 (else zeros).
  // Remembers mac1 so that a cookie reply to this message can be opened.
  void AddMacs(MessageInitiation& msg);
  void AddMacs(MessageResponse& msg);

  // Takes a cookie reply (found by its receiver index) to the last message sent. False when
  // nothing was sent since the last cookie, or the reply does not authenticate.
  bool ConsumeReply(const MessageCookieReply& msg);

 private:
  void AddMacsTo(std::span<uint8_t> msg, size_t mac1_offset, size_t mac2_offset);

  const Clock& clock_;
  std::mutex mu_;
  Key32 mac1_key_;    // Hash("mac1----" || peer's public key)
  Key32 cookie_key_;  // Hash("cookie--" || peer's public key)
  std::array<uint8_t, kMacSize> last_mac1_{};
  bool has_last_mac1_ = false;
  Secret<kCookieSize> cookie_;
  bool has_cookie_ = false;
  Clock::TimePoint cookie_born_{};
};

}  // namespace qv::wg
