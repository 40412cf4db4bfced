// TCP segmentation in software, for a tunnel device that lets the host offload it. The host's
// TCP hands over one large packet and leaves cutting it to the device: TcpSegmenter cuts it
// into the segments TCP would have sent. The other way, the host takes a run of segments of
// one flow as one packet: CoalesceTcp4 joins them as the host's receive offload would have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::wg {

// Cuts one offloaded TCP packet (IPv4 or IPv6 without extension headers) into segments of at
// most gso_size payload bytes, each a complete packet with its own length, IPv4 id, sequence
// number, flags and checksums, as the host's TCP would have sent them.
class TcpSegmenter {
 public:
  // Starts on packet (which must stay valid while segments remain). False, with nothing
  // pending, when it is no TCP packet this can cut.
  bool Start(std::span<const uint8_t> packet, uint16_t gso_size, bool v6);
  bool Pending() const { return next_ < count_; }
  // Writes the next segment to out; returns its length, or 0 (and drops the rest) when out is
  // too small.
  size_t Next(std::span<uint8_t> out);

 private:
  std::span<const uint8_t> pkt_;
  bool v6_ = false;
  size_t ip_len_ = 0, hdr_len_ = 0, mss_ = 0;
  size_t count_ = 0, next_ = 0;
};

// A packet CoalesceTcp4 joined, described as an offloaded packet describes itself to the host.
struct CoalescedTcp4 {
  size_t len = 0;         // bytes of the joined packet: its header, then every payload
  uint16_t hdr_len = 0;   // IPv4 and TCP headers
  uint16_t gso_size = 0;  // payload bytes of each segment joined but the last
  // The TCP checksum holds only the pseudo-header sum; it is completed from csum_start, into
  // the 16 bits at csum_start + csum_offset.
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};

// The longest IPv4 and TCP headers: room enough for CoalesceTcp4's header.
inline constexpr size_t kMaxTcp4Header = 60 + 60;
// The most segments CoalesceTcp4 joins: as many as the kernel takes in one offloaded packet.
inline constexpr size_t kMaxTcp4Run = 64;

// Finds the leading run of bufs (each packet at offset) that are consecutive segments of one
// TCP/IPv4 flow, carrying only ACK (PSH on the last), with equal headers apart from sequence
// number and IPv4 id, and joins them as the kernel's receive offload would have: the kernel
// then takes the run as one offloaded packet through its TCP stack. Only the joined packet's
// header is written, to header (at least kMaxTcp4Header bytes); its payload is each packet's
// payload in turn, bufs[i] from offset + joined.hdr_len, for the caller to gather without a
// copy. Returns how many packets were joined, at least two, with joined set; 0 when the first
// packet does not start such a run.
size_t CoalesceTcp4(std::span<const std::span<uint8_t>> bufs, size_t offset,
                    std::span<uint8_t> header, CoalescedTcp4& joined);

}  // namespace qv::wg
