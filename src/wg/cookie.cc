/*
 * Computes and checks the two MACs on handshake messages and carries cookies between the two
 * sides. The checker derives a cookie from a rotating secret and the sender's address, so it
 * stores nothing per sender, and CreateReply seals that cookie for the sender. The generator opens
 * the reply with the mac1 it last sent, then uses the cookie for mac2 until it expires. In both
 * classes a mutex guards the keys and the cookie state.
 */
#include "wg/cookie.h"

#include <cstring>
#include <string_view>

namespace qv::wg {
namespace {

std::span<const uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Hash(label || public key), the key of MAC1 or of the cookie encryption.
void LabelKey(Key32& out, std::string_view label, const PublicKey& key) {
  Blake2s(out.Span(), {Span(label), key});
}

struct MacOffsets {
  size_t mac1;
  size_t mac2;
};

// Where the MACs of a received handshake message sit; nullopt for any other message. The type
// is checked by the caller's parser; here only the length decides which layout applies.
std::optional<MacOffsets> OffsetsFor(std::span<const uint8_t> msg) {
  // Only exact sizes match, so the callers' slices at these offsets, and CreateReply's read of
  // bytes 4 to 7, work on a whole message.
  switch (msg.size()) {
    case kMessageInitiationSize:
      return MacOffsets{kMessageInitiationMac1Offset, kMessageInitiationMac2Offset};
    case kMessageResponseSize:
      return MacOffsets{kMessageResponseMac1Offset, kMessageResponseMac2Offset};
    default:
      return std::nullopt;
  }
}

}  // namespace

CookieChecker::CookieChecker(const Clock& clock) : clock_(clock) {}

void CookieChecker::Init(const PublicKey& local_public) {
  Key32 mac1_key, cookie_key;
  LabelKey(mac1_key, kLabelMac1, local_public);
  LabelKey(cookie_key, kLabelCookie, local_public);
  // Hashing is done before locking; both keys are then replaced under one lock. The cookie secret
  // stays, as it does not depend on the public key.
  std::lock_guard lock(mu_);
  mac1_key_ = std::move(mac1_key);
  cookie_key_ = std::move(cookie_key);
}

bool CookieChecker::CheckMac1(std::span<const uint8_t> msg) const {
  auto off = OffsetsFor(msg);
  if (!off) return false;
  Key32 key;
  {
    std::lock_guard lock(mu_);
    // Working on a copy keeps the MAC computation outside the lock while Init may replace the key.
    key = mac1_key_.Clone();
  }
  uint8_t mac[kMacSize];
  Mac(mac, key.Span(), {msg.first(off->mac1)});
  return ConstantTimeEqual(mac, msg.subspan(off->mac1, kMacSize));
}

void CookieChecker::CookieFor(std::span<uint8_t, kCookieSize> cookie,
                              std::span<const uint8_t> src) {
  Key32 secret;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.Now();
    // has_secret_ forces the first draw, whatever the clock reads. Rotation happens on use, not on
    // a timer, and cookies made from the old secret stop verifying at once.
    if (!has_secret_ || now - secret_born_ >= kCookieRefreshTime) {
      RandomBytes(secret_.Span());
      secret_born_ = now;
      has_secret_ = true;
    }
    secret = secret_.Clone();
  }
  Mac(cookie, secret.Span(), {src});
}

bool CookieChecker::CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> src) {
  auto off = OffsetsFor(msg);
  if (!off) return false;
  Secret<kCookieSize> cookie;
  CookieFor(cookie.Span(), src);
  uint8_t mac[kMacSize];
  // mac2 covers everything before it, mac1 included.
  Mac(mac, cookie.Span(), {msg.first(off->mac2)});
  return ConstantTimeEqual(mac, msg.subspan(off->mac2, kMacSize));
}

MacVerdict CookieChecker::Check(std::span<const uint8_t> msg, std::span<const uint8_t> src,
                                bool under_load) {
  if (!CheckMac1(msg)) return MacVerdict::kDrop;
  // Without load, CheckMac2 is skipped, so the message is accepted whatever its mac2 holds and the
  // secret is neither drawn nor rotated.
  if (!under_load || CheckMac2(msg, src)) return MacVerdict::kAccept;
  return MacVerdict::kSendCookie;
}

std::optional<MessageCookieReply> CookieChecker::CreateReply(std::span<const uint8_t> msg,
                                                             std::span<const uint8_t> src) {
  auto off = OffsetsFor(msg);
  if (!off) return std::nullopt;
  MessageCookieReply reply{};
  reply.type = static_cast<uint32_t>(MessageType::kCookieReply);
  std::memcpy(&reply.receiver, msg.data() + 4, 4);  // the sender index of both messages
  RandomBytes(reply.nonce);

  Secret<kCookieSize> cookie;
  CookieFor(cookie.Span(), src);
  Key32 key;
  {
    std::lock_guard lock(mu_);
    key = cookie_key_.Clone();
  }
  // Binding the reply to the message's mac1 means it opens only for a sender that still remembers
  // sending that mac1.
  if (!XAeadSeal(key, reply.nonce, cookie.Span(), reply.encrypted_cookie,
                 msg.subspan(off->mac1, kMacSize))) {
    return std::nullopt;
  }
  return reply;
}

CookieGenerator::CookieGenerator(const Clock& clock) : clock_(clock) {}

void CookieGenerator::Init(const PublicKey& remote_public) {
  Key32 mac1_key, cookie_key;
  LabelKey(mac1_key, kLabelMac1, remote_public);
  LabelKey(cookie_key, kLabelCookie, remote_public);
  std::lock_guard lock(mu_);
  mac1_key_ = std::move(mac1_key);
  cookie_key_ = std::move(cookie_key);
  // A cookie or mac1 from before belongs to the former key, so mac2 goes back to zeros until a new
  // reply is consumed.
  has_last_mac1_ = false;
  has_cookie_ = false;
  cookie_.Clear();
}

void CookieGenerator::AddMacs(MessageInitiation& msg) {
  AddMacsTo(AsWritableBytes(msg), kMessageInitiationMac1Offset, kMessageInitiationMac2Offset);
}

void CookieGenerator::AddMacs(MessageResponse& msg) {
  AddMacsTo(AsWritableBytes(msg), kMessageResponseMac1Offset, kMessageResponseMac2Offset);
}

// Call this once all other fields are final, since a later change would invalidate the MACs. mac1
// is written first because mac2 covers it.
void CookieGenerator::AddMacsTo(std::span<uint8_t> msg, size_t mac1_offset, size_t mac2_offset) {
  std::lock_guard lock(mu_);  // MAC computations are short and do no I/O
  auto mac1 = msg.subspan(mac1_offset, kMacSize);
  auto mac2 = msg.subspan(mac2_offset, kMacSize);
  Mac(std::span<uint8_t, kMacSize>(mac1.data(), kMacSize), mac1_key_.Span(),
      {msg.first(mac1_offset)});
  // Each message overwrites the remembered mac1, so a reply to an earlier one no longer opens.
  std::memcpy(last_mac1_.data(), mac1.data(), kMacSize);
  has_last_mac1_ = true;

  if (has_cookie_ && clock_.Now() - cookie_born_ < kCookieRefreshTime) {
    Mac(std::span<uint8_t, kMacSize>(mac2.data(), kMacSize), cookie_.Span(),
        {msg.first(mac2_offset)});
  } else {
    std::memset(mac2.data(), 0, kMacSize);
  }
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& msg) {
  if (msg.type != static_cast<uint32_t>(MessageType::kCookieReply)) return false;
  std::lock_guard lock(mu_);
  if (!has_last_mac1_) return false;
  Secret<kCookieSize> cookie;
  // Decrypting into a local leaves the held cookie and the remembered mac1 untouched on failure,
  // so a forged reply does not stop the genuine one from being taken later.
  if (!XAeadOpen(cookie_key_, msg.nonce, msg.encrypted_cookie, cookie.Span(), last_mac1_)) {
    return false;
  }
  // One cookie per message sent: a second reply to the same message is not taken.
  has_last_mac1_ = false;
  cookie_ = std::move(cookie);
  // Age counts from receipt, as the reply carries no issue time.
  cookie_born_ = clock_.Now();
  has_cookie_ = true;
  return true;
}

}  // namespace qv::wg
