// A Linux kernel TUN interface as the engine's tunnel device: layer-3 packets with no extra
// header (IFF_TUN | IFF_NO_PI), created under a given name, given its MTU and brought up.
// Creating one needs CAP_NET_ADMIN. The interface exists while the device is open; Close
// removes it.
//
// With offload (the default) the interface also takes a virtio-net header (IFF_VNET_HDR) and
// announces checksum and TCP segmentation offload, so the host's TCP hands over segments of up
// to 64 KiB and leaves their checksums to us: one read then carries what would otherwise take
// dozens, and Read cuts it back into MTU-sized packets with complete checksums before the
// engine sees it. Packets written are marked as already checked, since the engine writes only
// what a peer's AEAD authenticated.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wg/tun.h"

namespace qv::wg {

namespace tun_linux_internal {

// The virtio-net header that precedes every packet with IFF_VNET_HDR (host byte order).
struct VnetHdr {
  uint8_t flags = 0;     // kNeedsCsum, kDataValid
  uint8_t gso_type = 0;  // kGsoNone, kGsoTcp4, kGsoTcp6; kGsoEcn may be or-ed in
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;  // payload bytes per segment
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};
static_assert(sizeof(VnetHdr) == 10);
constexpr uint8_t kNeedsCsum = 1, kDataValid = 2;
constexpr uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4, kGsoEcn = 0x80;

// The Internet checksum of data added to sum, not yet folded or inverted.
uint64_t ChecksumAdd(std::span<const uint8_t> data, uint64_t sum);
uint16_t ChecksumFold(uint64_t sum);

// Completes a checksum the kernel left partial (kNeedsCsum): the ones' complement sum from
// csum_start to the end goes into the 16 bits at csum_start + csum_offset. False when the
// offsets do not fit the packet.
bool CompleteChecksum(std::span<uint8_t> packet, uint16_t csum_start, uint16_t csum_offset);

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

// Joins the leading run of bufs (each packet at offset) that are consecutive segments of one
// TCP/IPv4 flow, carrying only ACK (PSH on the last), with equal headers apart from sequence
// number and IPv4 id, into one packet in out, as the kernel's receive offload would have: the
// kernel then takes the run as one offloaded packet through its TCP stack. Returns how many
// packets were joined, at least two, with out_len and hdr set; 0 when the first packet does
// not start such a run.
size_t CoalesceTcp4(std::span<const std::span<uint8_t>> bufs, size_t offset, std::span<uint8_t> out,
                    size_t& out_len, VnetHdr& hdr);

}  // namespace tun_linux_internal

class LinuxTun final : public TunDevice {
 public:
  struct Options {
    bool offload = true;
  };
  // Creates the interface name (at most 15 bytes) with the given MTU and sets it up. The first
  // event is kUp.
  static Result<std::unique_ptr<LinuxTun>> Create(std::string_view name, int mtu, Options options);
  static Result<std::unique_ptr<LinuxTun>> Create(std::string_view name, int mtu) {
    return Create(name, mtu, Options{});
  }

  ~LinuxTun() override;
  LinuxTun(const LinuxTun&) = delete;
  LinuxTun& operator=(const LinuxTun&) = delete;

  // Blocks until a packet is queued, then takes it and any others already waiting, up to
  // bufs.size() (at most BatchSize()). Close() from another thread wakes it with ErrClosed.
  // A packet longer than its buffer's room after offset is cut by the kernel; it is dropped.
  // Segments of an offloaded TCP packet that did not fit into this call's buffers come first
  // in the next call. One thread reads.
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override;
  // Hands each packet to the kernel; with offload, runs of consecutive TCP segments of one
  // flow go as one joined packet. Stops at the first failure and returns its error.
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  // The interface's current MTU.
  Result<int> MTU() override;
  Result<std::string> Name() override;
  std::optional<TunEvent> NextEvent() override;
  size_t BatchSize() const override { return kBatchSize; }
  // Idempotent; thread-safe. Wakes a blocked Read and NextEvent, waits until no call is inside
  // the descriptor, then closes it, which removes the interface.
  Result<void> Close() override;

  // How many offloaded packets Read has cut into segments so far, and how many Write has
  // made by joining segments.
  uint64_t OffloadedPackets() const { return offloaded_.load(std::memory_order_relaxed); }
  uint64_t CoalescedPackets() const { return coalesced_.load(std::memory_order_relaxed); }

  // Packets taken per Read: enough to amortise the wake-up under load.
  static constexpr size_t kBatchSize = 64;

 private:
  LinuxTun(int fd, int wake_fd, std::string name, bool vnet);

  Result<size_t> ReadLocked(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset);
  // Fills bufs from index got on with segments of the pending offloaded packet; returns the
  // new count.
  size_t EmitPending(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                     size_t offset, size_t got, size_t want);

  // Counts a call inside the descriptors, so Close never closes them under it.
  bool Enter();
  void Leave();

  const int fd_;       // the TUN queue, non-blocking
  const int wake_fd_;  // eventfd; readable once closed
  const std::string name_;
  const bool vnet_;  // each packet carries a virtio-net header

  // Reader-only state (one thread reads): an offloaded packet being cut into segments.
  std::unique_ptr<uint8_t[]> gso_buf_;  // kGsoMax bytes, with offload
  tun_linux_internal::TcpSegmenter pending_;
  std::atomic<uint64_t> offloaded_{0};
  std::atomic<uint64_t> coalesced_{0};
  std::atomic<bool> closed_{false};
  std::atomic<int> users_{0};

  std::mutex mu_;
  std::condition_variable events_cv_;
  std::deque<TunEvent> events_;  // guarded by mu_
  bool released_ = false;        // guarded by mu_: descriptors closed
};

}  // namespace qv::wg
