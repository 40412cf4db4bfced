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
#include "base/mutex.h"
#include "wg/tcp_segment.h"
#include "wg/tun.h"

namespace qv::wg {

// How LinuxTun::Create sets the interface up. Outside the class so that it can be a default
// argument of Create.
struct LinuxTunOptions {
  bool offload = true;
};

class LinuxTun final : public TunDevice {
 public:
  // Creates the interface name (at most 15 bytes) with the given MTU and sets it up. The first
  // event is kUp.
  static Result<std::unique_ptr<LinuxTun>> Create(std::string_view name, int mtu,
                                                  LinuxTunOptions options = {});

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
  Result<int> Mtu() override;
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
  TcpSegmenter pending_;
  std::atomic<uint64_t> offloaded_{0};
  std::atomic<uint64_t> coalesced_{0};
  std::atomic<bool> closed_{false};
  std::atomic<int> users_{0};

  Mutex mu_;
  std::condition_variable events_cv_;
  std::deque<TunEvent> events_ GUARDED_BY(mu_);
  bool released_ GUARDED_BY(mu_) = false;  // descriptors closed
};

}  // namespace qv::wg
