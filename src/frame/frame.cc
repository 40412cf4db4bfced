#include "frame/frame.h"

#include <algorithm>
#include <cstring>

namespace qv::frame {

namespace {

constexpr uint8_t kMaxType = TypeData;

// The checks Parse and ParseView share, in their order; the first that fails decides.
enum class HeaderFault { kNone, kShort, kUnknown, kType };

HeaderFault CheckHeader(std::span<const uint8_t> data) {
  if (data.size() < HeaderLen) return HeaderFault::kShort;
  if (!std::equal(kMagic.begin(), kMagic.end(), data.begin()) || data[kVersionOffset] != Version) {
    return HeaderFault::kUnknown;
  }
  uint8_t type = data[kTypeOffset];
  if (type == 0 || type > kMaxType) return HeaderFault::kType;
  return HeaderFault::kNone;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void EncodeHeader(uint8_t type, const NodeID& src, const NodeID& dst,
                  std::span<uint8_t, HeaderLen> out) {
  std::memcpy(out.data(), kMagic.data(), kMagicLen);
  out[kVersionOffset] = Version;
  out[kTypeOffset] = type;
  std::memcpy(out.data() + kSrcOffset, src.data(), IDLen);
  std::memcpy(out.data() + kDstOffset, dst.data(), IDLen);
}

std::vector<uint8_t> Encode(const Frame& f) {
  std::vector<uint8_t> out(HeaderLen + f.Payload.size());
  EncodeHeader(f.Type, f.Src, f.Dst, std::span<uint8_t, HeaderLen>(out.data(), HeaderLen));
  std::copy(f.Payload.begin(), f.Payload.end(), out.begin() + HeaderLen);
  return out;
}

bool ParseView(std::span<const uint8_t> data, FrameView& out) {
  if (CheckHeader(data) != HeaderFault::kNone) return false;
  out.Type = data[kTypeOffset];
  std::memcpy(out.Src.data(), data.data() + kSrcOffset, IDLen);
  std::memcpy(out.Dst.data(), data.data() + kDstOffset, IDLen);
  out.Payload = data.subspan(HeaderLen);
  return true;
}

Result<Frame> Parse(std::span<const uint8_t> data) {
  switch (CheckHeader(data)) {
    case HeaderFault::kShort:
      return Fail("short frame");
    case HeaderFault::kUnknown:
      return Fail("unknown frame");
    case HeaderFault::kType:
      return Fail("unknown frame type " + std::to_string(data[kTypeOffset]));
    case HeaderFault::kNone:
      break;
  }
  Frame f;
  f.Type = data[kTypeOffset];
  std::memcpy(f.Src.data(), data.data() + kSrcOffset, IDLen);
  std::memcpy(f.Dst.data(), data.data() + kDstOffset, IDLen);
  f.Payload.assign(data.begin() + HeaderLen, data.end());
  return f;
}

Result<NodeID> ParseID(std::string_view text) {
  static const Error invalid("invalid node id");
  if (text.size() != 2 * IDLen) return Fail(invalid);
  NodeID id{};
  for (size_t i = 0; i < IDLen; ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(invalid);
    id[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return id;
}

std::string FormatID(const NodeID& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * IDLen, '0');
  for (size_t i = 0; i < IDLen; ++i) {
    out[2 * i] = kDigits[id[i] >> 4];
    out[2 * i + 1] = kDigits[id[i] & 0x0F];
  }
  return out;
}

}  // namespace qv::frame
