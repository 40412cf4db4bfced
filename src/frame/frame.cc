#include "frame/frame.h"

#include <algorithm>
#include <cstring>

namespace qv::frame {

namespace {

constexpr uint8_t kMaxType = kTypeData;

// The checks Parse and ParseView share, in their order; the first that fails decides.
enum class HeaderFault { kNone, kShort, kUnknown, kType };

HeaderFault CheckHeader(std::span<const uint8_t> data) {
  if (data.size() < kHeaderLen) return HeaderFault::kShort;
  if (!std::equal(kMagic.begin(), kMagic.end(), data.begin()) || data[kVersionOffset] != kVersion) {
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

void EncodeHeader(uint8_t type, const NodeId& src, const NodeId& dst,
                  std::span<uint8_t, kHeaderLen> out) {
  std::memcpy(out.data(), kMagic.data(), kMagicLen);
  out[kVersionOffset] = kVersion;
  out[kTypeOffset] = type;
  std::memcpy(out.data() + kSrcOffset, src.data(), kIdLen);
  std::memcpy(out.data() + kDstOffset, dst.data(), kIdLen);
}

std::vector<uint8_t> Encode(const Frame& f) {
  std::vector<uint8_t> out(kHeaderLen + f.payload.size());
  EncodeHeader(f.type, f.src, f.dst, std::span<uint8_t, kHeaderLen>(out.data(), kHeaderLen));
  std::copy(f.payload.begin(), f.payload.end(), out.begin() + kHeaderLen);
  return out;
}

bool ParseView(std::span<const uint8_t> data, FrameView& out) {
  if (CheckHeader(data) != HeaderFault::kNone) return false;
  out.type = data[kTypeOffset];
  std::memcpy(out.src.data(), data.data() + kSrcOffset, kIdLen);
  std::memcpy(out.dst.data(), data.data() + kDstOffset, kIdLen);
  out.payload = data.subspan(kHeaderLen);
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
  f.type = data[kTypeOffset];
  std::memcpy(f.src.data(), data.data() + kSrcOffset, kIdLen);
  std::memcpy(f.dst.data(), data.data() + kDstOffset, kIdLen);
  f.payload.assign(data.begin() + kHeaderLen, data.end());
  return f;
}

Result<NodeId> ParseId(std::string_view text) {
  static const Error kInvalid("invalid node id");
  if (text.size() != 2 * kIdLen) return Fail(kInvalid);
  NodeId id{};
  for (size_t i = 0; i < kIdLen; ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(kInvalid);
    id[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return id;
}

std::string FormatId(const NodeId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * kIdLen, '0');
  for (size_t i = 0; i < kIdLen; ++i) {
    out[2 * i] = kDigits[id[i] >> 4];
    out[2 * i + 1] = kDigits[id[i] & 0x0F];
  }
  return out;
}

}  // namespace qv::frame
