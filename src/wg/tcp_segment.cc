#include "wg/tcp_segment.h"

#include <algorithm>
#include <cstring>

#include "wg/checksum.h"

namespace qv::wg {

namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

}  // namespace

bool TcpSegmenter::Start(std::span<const uint8_t> packet, uint16_t gso_size, bool v6) {
  count_ = next_ = 0;
  if (gso_size == 0) return false;
  size_t ip_len;
  if (v6) {
    if (packet.size() < 40 || (packet[0] >> 4) != 6 || packet[6] != 6 /* TCP */) return false;
    ip_len = 40;
  } else {
    if (packet.size() < 20 || (packet[0] >> 4) != 4 || packet[9] != 6) return false;
    ip_len = size_t{packet[0] & 0x0Fu} * 4;
    if (ip_len < 20) return false;
  }
  if (packet.size() < ip_len + 20) return false;
  size_t tcp_len = static_cast<size_t>(packet[ip_len + 12] >> 4) * 4;
  if (tcp_len < 20 || packet.size() < ip_len + tcp_len) return false;
  pkt_ = packet;
  v6_ = v6;
  ip_len_ = ip_len;
  hdr_len_ = ip_len + tcp_len;
  mss_ = gso_size;
  size_t payload = packet.size() - hdr_len_;
  count_ = payload == 0 ? 1 : (payload + mss_ - 1) / mss_;
  return true;
}

size_t TcpSegmenter::Next(std::span<uint8_t> out) {
  if (!Pending()) return 0;
  size_t i = next_++;
  size_t from = hdr_len_ + i * mss_;
  size_t seg = std::min(mss_, pkt_.size() - from);
  size_t total = hdr_len_ + seg;
  if (out.size() < total) {
    next_ = count_;
    return 0;
  }
  uint8_t* o = out.data();
  std::memcpy(o, pkt_.data(), hdr_len_);
  // The payload's sum as it is copied; the TCP header's is added once it is final. The
  // payload starts at an even offset of the segment, so the two sums simply add.
  const uint64_t payload_sum = ChecksumCopy(o + hdr_len_, pkt_.subspan(from, seg), 0);
  uint8_t* tcp = o + ip_len_;
  bool last = next_ == count_;
  uint64_t pseudo;
  if (v6_) {
    Put16(o + 4, static_cast<uint16_t>(total - 40));
    pseudo = ChecksumAdd(std::span<const uint8_t>(o + 8, 32), 0);
  } else {
    Put16(o + 2, static_cast<uint16_t>(total));
    Put16(o + 4, static_cast<uint16_t>(Get16(pkt_.data() + 4) + i));  // IPv4 id
    Put16(o + 10, 0);
    Put16(o + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({o, ip_len_}, 0))));
    pseudo = ChecksumAdd(std::span<const uint8_t>(o + 12, 8), 0);
  }
  pseudo += 6 + (total - ip_len_);  // protocol and TCP length
  uint32_t seq =
      (uint32_t{tcp[4]} << 24) | (uint32_t{tcp[5]} << 16) | (uint32_t{tcp[6]} << 8) | tcp[7];
  seq += static_cast<uint32_t>(i * mss_);
  tcp[4] = uint8_t(seq >> 24);
  tcp[5] = uint8_t(seq >> 16);
  tcp[6] = uint8_t(seq >> 8);
  tcp[7] = uint8_t(seq);
  // FIN and PSH belong to the last segment only, CWR to the first only.
  if (!last) tcp[13] &= static_cast<uint8_t>(~0x09);
  if (i != 0) tcp[13] &= static_cast<uint8_t>(~0x80);
  Put16(tcp + 16, 0);
  uint16_t c = ChecksumFold(ChecksumAdd({tcp, hdr_len_ - ip_len_}, pseudo + payload_sum));
  Put16(tcp + 16, static_cast<uint16_t>(~c));
  return total;
}

namespace {

// The parts of a TCP/IPv4 packet that decide whether it may join a run.
struct Tcp4 {
  size_t hdr_len = 0;  // IPv4 + TCP headers
  size_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

constexpr uint8_t kTcpAck = 0x10, kTcpPsh = 0x08;

// A plain data segment: IPv4 without options or fragmentation, TCP with ACK (and maybe PSH)
// only, some payload, and lengths that agree with the buffer.
bool ParseTcp4(std::span<const uint8_t> p, Tcp4& t) {
  if (p.size() < 40 || p[0] != 0x45 || p[9] != 6) return false;
  if ((Get16(p.data() + 6) & 0x3FFF) != 0) return false;  // MF or a fragment offset
  if (Get16(p.data() + 2) != p.size()) return false;
  const uint8_t* tcp = p.data() + 20;
  size_t tcp_len = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (tcp_len < 20 || 20 + tcp_len >= p.size()) return false;
  if ((tcp[13] & ~(kTcpAck | kTcpPsh)) != 0 || (tcp[13] & kTcpAck) == 0) return false;
  t.hdr_len = 20 + tcp_len;
  t.payload = p.size() - t.hdr_len;
  t.seq = (uint32_t{tcp[4]} << 24) | (uint32_t{tcp[5]} << 16) | (uint32_t{tcp[6]} << 8) | tcp[7];
  t.flags = tcp[13];
  return true;
}

}  // namespace

size_t CoalesceTcp4(std::span<const std::span<uint8_t>> bufs, size_t offset,
                    std::span<uint8_t> header, CoalescedTcp4& joined) {
  if (bufs.size() < 2 || bufs[0].size() < offset || header.size() < kMaxTcp4Header) return 0;
  std::span<const uint8_t> first = bufs[0].subspan(offset);
  Tcp4 f;
  if (!ParseTcp4(first, f) || (f.flags & kTcpPsh) != 0) return 0;
  const size_t mss = f.payload;
  size_t total = first.size();
  uint32_t next_seq = f.seq + static_cast<uint32_t>(mss);
  size_t k = 1;
  bool psh = false;
  for (; k < bufs.size() && k < kMaxTcp4Run; ++k) {
    if (bufs[k].size() < offset) break;
    std::span<const uint8_t> q = bufs[k].subspan(offset);
    Tcp4 t;
    if (!ParseTcp4(q, t) || t.hdr_len != f.hdr_len || t.seq != next_seq || t.payload > mss ||
        total + t.payload > 65535) {
      break;
    }
    // Same TOS, TTL, DF, addresses; same ports, acknowledgement, window and options.
    const uint8_t* a = first.data();
    const uint8_t* b = q.data();
    if (a[1] != b[1] || a[8] != b[8] || (a[6] & 0x40) != (b[6] & 0x40) ||
        std::memcmp(a + 12, b + 12, 8) != 0 || std::memcmp(a + 20, b + 20, 4) != 0 ||
        std::memcmp(a + 28, b + 28, 4) != 0 || std::memcmp(a + 34, b + 34, 2) != 0 ||
        std::memcmp(a + 40, b + 40, f.hdr_len - 40) != 0) {
      break;
    }
    total += t.payload;
    next_seq += static_cast<uint32_t>(t.payload);
    psh = (t.flags & kTcpPsh) != 0;
    if (t.payload < mss || psh) {
      ++k;
      break;  // a short or pushed segment ends the run
    }
  }
  if (k < 2) return 0;

  uint8_t* o = header.data();
  std::memcpy(o, first.data(), f.hdr_len);
  Put16(o + 2, static_cast<uint16_t>(total));
  Put16(o + 10, 0);
  Put16(o + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({o, 20}, 0))));
  if (psh) o[20 + 13] |= kTcpPsh;
  // A partial checksum, as offloaded packets carry it: the pseudo-header sum, not inverted.
  uint64_t pseudo = ChecksumAdd({o + 12, 8}, 0) + 6 + (total - 20);
  Put16(o + 20 + 16, ChecksumFold(pseudo));
  joined =
      CoalescedTcp4{total, static_cast<uint16_t>(f.hdr_len), static_cast<uint16_t>(mss), 20, 16};
  return k;
}

}  // namespace qv::wg
