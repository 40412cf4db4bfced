// A Linux kernel TUN interface as the engine's tunnel device: layer-3 packets with no extra
// header (IFF_TUN | IFF_NO_PI), created under a given name, given its MTU and brought up.
// Creating one needs CAP_NET_ADMIN. The interface exists while the device is open; Close
// removes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wg/tun.h"

namespace qv::wg {

class LinuxTun final : public TunDevice {
 public:
  // Creates the interface name (at most 15 bytes) with the given MTU and sets it up. The first
  // event is kUp.
  static Result<std::unique_ptr<LinuxTun>> Create(std::string_view name, int mtu);

  ~LinuxTun() override;
  LinuxTun(const LinuxTun&) = delete;
  LinuxTun& operator=(const LinuxTun&) = delete;

  // Blocks until a packet is queued, then takes it and any others already waiting, up to
  // bufs.size() (at most BatchSize()). Close() from another thread wakes it with ErrClosed.
  // A packet longer than its buffer's room after offset is cut by the kernel; it is dropped.
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override;
  // Hands each packet to the kernel. Stops at the first failure and returns its error.
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  // The interface's current MTU.
  Result<int> MTU() override;
  Result<std::string> Name() override;
  std::optional<TunEvent> NextEvent() override;
  size_t BatchSize() const override { return kBatchSize; }
  // Idempotent; thread-safe. Wakes a blocked Read and NextEvent, waits until no call is inside
  // the descriptor, then closes it, which removes the interface.
  Result<void> Close() override;

  // Packets taken per Read: enough to amortise the wake-up under load.
  static constexpr size_t kBatchSize = 64;

 private:
  LinuxTun(int fd, int wake_fd, std::string name);

  // Counts a call inside the descriptors, so Close never closes them under it.
  bool Enter();
  void Leave();

  const int fd_;       // the TUN queue, non-blocking
  const int wake_fd_;  // eventfd; readable once closed
  const std::string name_;
  std::atomic<bool> closed_{false};
  std::atomic<int> users_{0};

  std::mutex mu_;
  std::condition_variable events_cv_;
  std::deque<TunEvent> events_;  // guarded by mu_
  bool released_ = false;        // guarded by mu_: descriptors closed
};

}  // namespace qv::wg
