// The relay frame: every datagram of the peer transport is a 38-byte header (magic "QRVN",
// version, type, source and destination node identifiers) followed by a payload. The header
// has no length field and no multi-byte integer, so there is no byte order to get wrong.
// Stateless; any thread may call these functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::frame {

inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderLen = 38;
inline constexpr size_t kIdLen = 16;

// Frame types.
inline constexpr uint8_t kTypeStun = 1;      // node to relay: address request, empty payload
inline constexpr uint8_t kTypeStunResp = 2;  // relay to node: "ip:port" as the relay saw it
inline constexpr uint8_t kTypeSession = 3;   // node to relay: registration, payload the token
inline constexpr uint8_t kTypeProbe = 4;     // node to a peer's candidate, empty payload
inline constexpr uint8_t kTypeData = 5;      // one WireGuard message, via relay or direct

// A node identifier: 16 opaque bytes, compared byte for byte.
using NodeId = std::array<uint8_t, kIdLen>;

// Wire offsets.
inline constexpr size_t kMagicLen = 4;
inline constexpr size_t kVersionOffset = 4;
inline constexpr size_t kTypeOffset = 5;
inline constexpr size_t kSrcOffset = 6;
inline constexpr size_t kDstOffset = kSrcOffset + kIdLen;
static_assert(kDstOffset + kIdLen == kHeaderLen);
inline constexpr std::array<uint8_t, kMagicLen> kMagic = {'Q', 'R', 'V', 'N'};

struct Frame {
  uint8_t type = 0;
  NodeId src{};
  NodeId dst{};
  std::vector<uint8_t> payload;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// Writes the 38-byte header of a frame into out. The hot paths send this header and the payload
// as one gathered datagram instead of building an encoded copy.
void EncodeHeader(uint8_t type, const NodeId& src, const NodeId& dst,
                  std::span<uint8_t, kHeaderLen> out);

// The header followed by the payload. Never fails.
std::vector<uint8_t> Encode(const Frame& f);

// Decodes one datagram. Errors, the first that applies: "short frame" (fewer than 38 bytes),
// "unknown frame" (wrong magic or version), "unknown frame type %d" (type 0 or above 5). On
// error the frame is empty. The payload is a copy that shares no storage with data.
Result<Frame> Parse(std::span<const uint8_t> data);

// The header fields of a datagram, checked as Parse checks them, with the payload left in place
// as a view into data. For receive loops that must not allocate per datagram; returns false
// where Parse would fail.
struct FrameView {
  uint8_t type = 0;
  NodeId src{};
  NodeId dst{};
  std::span<const uint8_t> payload;
};
bool ParseView(std::span<const uint8_t> data, FrameView& out);

// Exactly 32 hexadecimal digits of either case; otherwise "invalid node id" and all zeros.
Result<NodeId> ParseId(std::string_view text);

// 32 lower-case hexadecimal digits.
std::string FormatId(const NodeId& id);

}  // namespace qv::frame
