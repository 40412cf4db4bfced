// The WireGuard wire format and protocol numbers, on one screen: message types, exact sizes
// and field offsets, the handshake's construction strings, and the timing and counting rules.
//
// Each message struct has the exact wire layout (little-endian integers, no padding), so a
// received datagram of the right length is copied into one and an outgoing one is sent as its
// bytes. Parse* accept exactly one length and the type with its three zero reserved bytes.
#pragma once

#include <array>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace qv::wg {

static_assert(std::endian::native == std::endian::little,
              "the message structs are the wire layout only on little-endian hosts");

// --- Protocol constants --------------------------------------------------------------------

inline constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";

inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
// 2^64 - 2^13 - 1: no counter at or past this is sent or accepted.
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);
inline constexpr std::chrono::seconds kRekeyAfterTime{120};
inline constexpr std::chrono::seconds kRejectAfterTime{180};
inline constexpr std::chrono::seconds kRekeyAttemptTime{90};
inline constexpr std::chrono::seconds kRekeyTimeout{5};
inline constexpr std::chrono::seconds kKeepaliveTimeout{10};
inline constexpr std::chrono::seconds kCookieRefreshTime{120};
// The initiator of the current session starts a new handshake when it receives data on a
// session this old, so the responder never has to.
inline constexpr std::chrono::seconds kRekeyAfterTimeReceiving =
    kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
inline constexpr int kMaxTimerHandshakes = kRekeyAttemptTime / kRekeyTimeout;  // 18
inline constexpr std::chrono::milliseconds kRekeyTimeoutJitterMax{333};
inline constexpr size_t kPaddingMultiple = 16;

// --- Implementation constants ---------------------------------------------------------------

inline constexpr size_t kMaxSegmentSize = 65535;            // largest datagram we handle
inline constexpr size_t kMaxMessageSize = kMaxSegmentSize;  // receive buffers hold this much

// --- Messages -------------------------------------------------------------------------------

enum class MessageType : uint32_t {
  kInitiation = 1,
  kResponse = 2,
  kCookieReply = 3,
  kTransport = 4,
};

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kAuthTagSize = 16;
inline constexpr size_t kTimestampSize = 12;  // TAI64N
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kCookieSize = 16;
inline constexpr size_t kCookieNonceSize = 24;
inline constexpr size_t EncryptedSize(size_t plain) { return plain + kAuthTagSize; }

struct MessageInitiation {
  uint32_t type;  // 1
  uint32_t sender;
  std::array<uint8_t, kKeySize> ephemeral;
  std::array<uint8_t, EncryptedSize(kKeySize)> encrypted_static;
  std::array<uint8_t, EncryptedSize(kTimestampSize)> encrypted_timestamp;
  std::array<uint8_t, kMacSize> mac1;
  std::array<uint8_t, kMacSize> mac2;
};

struct MessageResponse {
  uint32_t type;  // 2
  uint32_t sender;
  uint32_t receiver;
  std::array<uint8_t, kKeySize> ephemeral;
  std::array<uint8_t, EncryptedSize(0)> encrypted_nothing;
  std::array<uint8_t, kMacSize> mac1;
  std::array<uint8_t, kMacSize> mac2;
};

struct MessageCookieReply {
  uint32_t type;  // 3
  uint32_t receiver;
  std::array<uint8_t, kCookieNonceSize> nonce;
  std::array<uint8_t, EncryptedSize(kCookieSize)> encrypted_cookie;
};

// The header in front of a transport message's encrypted content.
struct MessageTransportHeader {
  uint32_t type;  // 4
  uint32_t receiver;
  uint64_t counter;
};

inline constexpr size_t kMessageInitiationSize = 148;
inline constexpr size_t kMessageResponseSize = 92;
inline constexpr size_t kMessageCookieReplySize = 64;
inline constexpr size_t kMessageTransportHeaderSize = 16;
inline constexpr size_t kMessageTransportSize = kMessageTransportHeaderSize + kAuthTagSize;
inline constexpr size_t kMessageKeepaliveSize = kMessageTransportSize;  // empty content
inline constexpr size_t kMinMessageSize = kMessageKeepaliveSize;
inline constexpr size_t kMaxContentSize = kMaxSegmentSize - kMessageTransportSize;

// MAC1 covers the message up to mac1; MAC2 covers it up to mac2.
inline constexpr size_t kMessageInitiationMac1Offset = 116;
inline constexpr size_t kMessageInitiationMac2Offset = 132;
inline constexpr size_t kMessageResponseMac1Offset = 60;
inline constexpr size_t kMessageResponseMac2Offset = 76;
inline constexpr size_t kMessageTransportOffsetReceiver = 4;
inline constexpr size_t kMessageTransportOffsetCounter = 8;
inline constexpr size_t kMessageTransportOffsetContent = 16;

static_assert(sizeof(MessageInitiation) == kMessageInitiationSize);
static_assert(sizeof(MessageResponse) == kMessageResponseSize);
static_assert(sizeof(MessageCookieReply) == kMessageCookieReplySize);
static_assert(sizeof(MessageTransportHeader) == kMessageTransportHeaderSize);
static_assert(offsetof(MessageInitiation, mac1) == kMessageInitiationMac1Offset);
static_assert(offsetof(MessageInitiation, mac2) == kMessageInitiationMac2Offset);
static_assert(offsetof(MessageResponse, mac1) == kMessageResponseMac1Offset);
static_assert(offsetof(MessageResponse, mac2) == kMessageResponseMac2Offset);
static_assert(offsetof(MessageTransportHeader, receiver) == kMessageTransportOffsetReceiver);
static_assert(offsetof(MessageTransportHeader, counter) == kMessageTransportOffsetCounter);
static_assert(std::is_trivially_copyable_v<MessageInitiation> &&
              std::is_trivially_copyable_v<MessageResponse> &&
              std::is_trivially_copyable_v<MessageCookieReply> &&
              std::is_trivially_copyable_v<MessageTransportHeader>);

// The type of a received message: the first byte 1..4 and three zero bytes. nullopt for a
// datagram shorter than four bytes or any other type word.
inline std::optional<MessageType> PeekMessageType(std::span<const uint8_t> msg) {
  if (msg.size() < 4) return std::nullopt;
  uint32_t t;
  std::memcpy(&t, msg.data(), 4);
  if (t < 1 || t > 4) return std::nullopt;
  return static_cast<MessageType>(t);
}

// The bytes of a message struct, to send or to compute a MAC over.
template <typename M>
std::span<const uint8_t, sizeof(M)> AsBytes(const M& m) {
  return std::span<const uint8_t, sizeof(M)>(reinterpret_cast<const uint8_t*>(&m), sizeof(M));
}
template <typename M>
std::span<uint8_t, sizeof(M)> AsWritableBytes(M& m) {
  return std::span<uint8_t, sizeof(M)>(reinterpret_cast<uint8_t*>(&m), sizeof(M));
}

namespace internal {
template <typename M, MessageType kType>
std::optional<M> ParseExact(std::span<const uint8_t> msg) {
  if (msg.size() != sizeof(M) || PeekMessageType(msg) != kType) return std::nullopt;
  M m;
  std::memcpy(&m, msg.data(), sizeof(M));
  return m;
}
}  // namespace internal

inline std::optional<MessageInitiation> ParseInitiation(std::span<const uint8_t> msg) {
  return internal::ParseExact<MessageInitiation, MessageType::kInitiation>(msg);
}
inline std::optional<MessageResponse> ParseResponse(std::span<const uint8_t> msg) {
  return internal::ParseExact<MessageResponse, MessageType::kResponse>(msg);
}
inline std::optional<MessageCookieReply> ParseCookieReply(std::span<const uint8_t> msg) {
  return internal::ParseExact<MessageCookieReply, MessageType::kCookieReply>(msg);
}
// A transport message's header, for a datagram of at least kMessageTransportSize bytes.
inline std::optional<MessageTransportHeader> ParseTransportHeader(std::span<const uint8_t> msg) {
  if (msg.size() < kMessageTransportSize || PeekMessageType(msg) != MessageType::kTransport) {
    return std::nullopt;
  }
  MessageTransportHeader h;
  std::memcpy(&h, msg.data(), sizeof(h));
  return h;
}

// The length a packet of packet_len bytes is padded to before encryption: the next multiple
// of kPaddingMultiple, but never past the device MTU (mtu 0: no cap).
constexpr size_t PaddedLength(size_t packet_len, size_t mtu) {
  size_t padded = (packet_len + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  if (mtu != 0 && padded > mtu) padded = packet_len > mtu ? packet_len : mtu;
  return padded;
}

}  // namespace qv::wg
