// A tunnel device backed by two queues, for tests and benchmarks that feed the engine packets
// without a kernel device: what a test injects is what the engine reads, and what the engine writes
// is what the test takes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "wg/tun.h"

namespace qv::wg {

class MemoryTun final : public TunDevice {
 public:
  // The device starts up: its first event is kUp.
  explicit MemoryTun(int mtu = 1420, std::string name = "memtun", size_t batch_size = 1);
  ~MemoryTun() override;
  MemoryTun(const MemoryTun&) = delete;
  MemoryTun& operator=(const MemoryTun&) = delete;

  // TunDevice. Read blocks until a packet is queued or the device closes. A queued packet
  // longer than the room after offset is dropped and reported as an error, as a short read
  // would be on a real device.
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override;
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  Result<int> Mtu() override;
  Result<std::string> Name() override;
  std::optional<TunEvent> NextEvent() override;
  size_t BatchSize() const override { return batch_size_; }
  Result<void> Close() override;

  // Queues one packet for the engine to read; false once the device is closed or when
  // kMaxQueued packets already wait.
  bool Inject(std::span<const uint8_t> packet);
  // Waits up to timeout for the next packet the engine wrote.
  std::optional<std::vector<uint8_t>> Take(std::chrono::milliseconds timeout);
  // Packets the engine wrote that nobody has taken yet.
  size_t Written() const;
  // Injected packets the engine has not read yet.
  size_t Queued() const;
  // Changes the MTU and posts kMtuUpdate.
  void SetMtu(int mtu);
  void PostEvent(TunEvent ev);
  bool Closed() const;

  static constexpr size_t kMaxQueued = 8192;

 private:
  mutable Mutex mu_;
  std::condition_variable cv_;  // any change of the queues, events or closed_
  std::deque<std::vector<uint8_t>> inbound_ GUARDED_BY(mu_);   // for the engine to read
  std::deque<std::vector<uint8_t>> outbound_ GUARDED_BY(mu_);  // written by the engine
  std::deque<TunEvent> events_ GUARDED_BY(mu_);
  int mtu_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  const std::string name_;
  const size_t batch_size_;
};

}  // namespace qv::wg
