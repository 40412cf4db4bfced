// What a peer uses of the device it belongs to, and nothing more: the clock and timers, the
// Bind, the tunnel's MTU and the index table on its packet paths; the identity, the handshake
// thread, the log and the drop counters on the rare ones.
//
// The packet paths reach their parts through plain references fixed at construction, without
// a virtual call; only events that are already slow (a handshake, a log line, a drop) go
// through the virtual functions. The device implements it and outlives every use by its peers.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "base/clock.h"
#include "wg/conn.h"
#include "wg/index_table.h"
#include "wg/noise.h"
#include "wg/timers.h"

namespace qv::wg {

class Peer;

// Why the engine dropped a packet or a message (device.h lists them with their counters).
enum class DropReason : uint8_t;

// The device's private key and what derives from it; set is false while it has none.
struct DeviceIdentity {
  StaticIdentity id;
  bool set = false;
};

class PeerHost {
 public:
  PeerHost(const PeerHost&) = delete;
  PeerHost& operator=(const PeerHost&) = delete;

  // --- The packet paths' parts ---
  const qv::Clock& DeviceClock() const { return clock_; }
  TimerLoop& Timers() const { return timers_; }
  wg::Bind& DeviceBind() const { return bind_; }
  // The tunnel's MTU as last read.
  int Mtu() const { return mtu_.load(std::memory_order_relaxed); }
  IndexTable& Indexes() const { return indexes_; }

  // --- Rare events ---
  // The current identity; never null.
  virtual std::shared_ptr<const DeviceIdentity> GetIdentity() const = 0;
  // The wall clock behind last_handshake_time.
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
  // Asks the handshake thread to send peer an initiation.
  virtual void QueueInitiation(const std::shared_ptr<Peer>& peer, bool is_retry) = 0;
  __attribute__((format(printf, 2, 3))) virtual void Debugf(const char* format, ...) const = 0;
  // Counts a drop and, given what, logs it as a rate-limited debug line.
  virtual void Drop(DropReason reason, const char* what = nullptr) = 0;

 protected:
  PeerHost(const qv::Clock& clock, TimerLoop& timers, wg::Bind& bind, const std::atomic<int>& mtu,
           IndexTable& indexes)
      : clock_(clock), timers_(timers), bind_(bind), mtu_(mtu), indexes_(indexes) {}
  ~PeerHost() = default;

 private:
  const qv::Clock& clock_;
  TimerLoop& timers_;
  wg::Bind& bind_;
  const std::atomic<int>& mtu_;
  IndexTable& indexes_;
};

}  // namespace qv::wg
