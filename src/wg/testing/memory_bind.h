// In-memory Binds for tests: a MemoryNetwork delivers each message a bind sends to the bind
// that holds the destination endpoint's text as its address, tagged with the sender's
// address, the way a UDP network would. MemoryBind::NewPair() gives the common case: two binds,
// "a" and "b", joined back to back.
//
// Endpoint texts are free-form ("a", "peer:0123...", "10.0.0.1:51820"); ParseEndpoint refuses
// only empty texts and texts with blanks or control characters ("bad endpoint <quoted text>"). A
// bind may change its address while running (SetAddress), which is how tests make a peer roam.
// Delivery is best effort like UDP: messages to an unknown address, to a closed bind or to a
// full queue vanish.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "wg/conn.h"

namespace qv::wg {

class MemoryBind;

class MemoryEndpoint final : public Endpoint {
 public:
  explicit MemoryEndpoint(std::string text);
  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  std::string DstToString() const override { return text_; }
  std::vector<uint8_t> DstToBytes() const override { return {text_.begin(), text_.end()}; }
  // The address of an "a.b.c.d:port" text; the unspecified address for a "peer:" text, as
  // the relay-framing bind gives every peer; for other texts a fixed address derived from the
  // text, so that per-address rate limits still tell senders apart.
  IpAddr DstIp() const override { return ip_; }
  IpAddr SrcIp() const override { return {}; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  IpAddr ip_;
};

class MemoryNetwork : public std::enable_shared_from_this<MemoryNetwork> {
 public:
  static std::shared_ptr<MemoryNetwork> New();
  // A closed bind whose address is `address`.
  std::shared_ptr<MemoryBind> NewBind(const std::string& address, size_t batch_size = 1);

 private:
  friend class MemoryBind;
  MemoryNetwork() = default;
  void Deliver(std::string_view to, std::span<const uint8_t> msg, const std::string& from);
  void Rename(MemoryBind* bind, const std::string& old_address, const std::string& address);
  void Detach(MemoryBind* bind);

  Mutex mu_;
  std::map<std::string, MemoryBind*, std::less<>> binds_ GUARDED_BY(mu_);  // by address
  uint16_t next_port_ GUARDED_BY(mu_) = 50000;
};

class MemoryBind final : public Bind {
 public:
  // Two binds on a network of their own, with addresses a_address and b_address.
  // Each receive call takes up to batch_size messages.
  static std::pair<std::shared_ptr<MemoryBind>, std::shared_ptr<MemoryBind>> NewPair(
      const std::string& a_address = "a", const std::string& b_address = "b",
      size_t batch_size = 1);

  ~MemoryBind() override;
  MemoryBind(const MemoryBind&) = delete;
  MemoryBind& operator=(const MemoryBind&) = delete;

  Result<OpenResult> Open(uint16_t port) override;
  Result<void> Close() override;
  Result<void> SetMark(uint32_t mark) override;
  Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) override;
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() const override { return batch_size_; }

  // Test helpers.
  // Queues a message as if `from` had sent it; false when closed or full.
  bool Inject(std::span<const uint8_t> msg, std::string_view from);
  // Queues several at once, so one receive call can take them together.
  bool Inject(std::span<const std::vector<uint8_t>> msgs, std::string_view from);
  // Sees every message this bind sends before it leaves; returning false drops it. The hook
  // runs on the sending thread without the bind's lock held.
  using SendHook = std::function<bool(std::span<const uint8_t> msg, const MemoryEndpoint& to)>;
  void SetSendHook(SendHook hook);
  // Moves this bind to a new address: later messages carry it as their source, and messages
  // to the old address no longer arrive.
  void SetAddress(std::string address);
  std::string Address() const;
  bool IsOpen() const;
  uint16_t Port() const;
  uint32_t Mark() const;
  uint64_t Sent() const { return sent_.load(std::memory_order_relaxed); }
  uint64_t Received() const { return received_.load(std::memory_order_relaxed); }
  // Messages waiting for a receive call.
  size_t Queued() const;

  static constexpr size_t kMaxQueued = 4096;

 private:
  friend class MemoryNetwork;
  MemoryBind(std::shared_ptr<MemoryNetwork> net, std::string address, size_t batch_size);
  Result<size_t> Receive(uint64_t generation, std::span<const std::span<uint8_t>> packets,
                         std::span<size_t> sizes, std::span<EndpointPtr> eps);
  // Queues a message; called by the network with its lock held.
  bool Enqueue(std::span<const uint8_t> msg, const std::string& from);
  EndpointPtr EndpointLocked(std::string_view text) REQUIRES(mu_);

  struct Message {
    std::vector<uint8_t> data;
    EndpointPtr from;
  };

  const std::shared_ptr<MemoryNetwork> net_;
  const size_t batch_size_;
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::string address_ GUARDED_BY(mu_);
  bool open_ GUARDED_BY(mu_) = false;
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // bumped by Close
  uint16_t port_ GUARDED_BY(mu_) = 0;
  uint32_t mark_ GUARDED_BY(mu_) = 0;
  std::deque<Message> queue_ GUARDED_BY(mu_);
  std::shared_ptr<SendHook> hook_ GUARDED_BY(mu_);
  std::map<std::string, EndpointPtr, std::less<>> endpoints_ GUARDED_BY(mu_);  // by text
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> received_{0};
};

}  // namespace qv::wg
