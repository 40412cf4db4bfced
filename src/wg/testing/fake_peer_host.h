// A PeerHost without a device, so a test can make real peers for the parts a device lends
// them (its index table, its handshake queue) and look at what the peers asked of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "wg/peer.h"
#include "wg/peer_host.h"
#include "wg/testing/memory_bind.h"

namespace qv::wg {

// What FakePeerHost lends its peers; a base of its own, so it exists before PeerHost refers
// to it.
struct FakePeerHostParts {
  FakeClock clock;
  std::shared_ptr<MemoryBind> bind = MemoryBind::NewPair().first;
  std::atomic<int> mtu{1420};
  TimerLoop timers{clock, [] { return TimerTime{0}; }};
  IndexTable indexes;  // last, so the peers it holds go first
};

// Peers on it see a fake clock, timers that fire only on RunDue, a closed memory bind, an MTU
// of 1420, an index table of the host's own and no private key.
class FakePeerHost final : public FakePeerHostParts, public PeerHost {
 public:
  FakePeerHost() : PeerHost(clock, timers, *bind, mtu, indexes) {}

  // A peer whose public key is key_byte repeated.
  std::shared_ptr<Peer> NewPeer(uint8_t key_byte) {
    PublicKey key;
    key.fill(key_byte);
    return std::make_shared<Peer>(*this, key, next_seq_++);
  }

  std::shared_ptr<const DeviceIdentity> GetIdentity() const override { return identity_; }
  std::chrono::system_clock::time_point WallNow() const override { return {}; }
  void QueueInitiation(const std::shared_ptr<Peer>& peer, bool is_retry) override {
    initiations.emplace_back(peer, is_retry);
  }
  void Debugf(const char* /*format*/, ...) const override {}
  void Drop(DropReason /*reason*/, const char* /*what*/ = nullptr) override { ++drops; }

  std::vector<std::pair<std::shared_ptr<Peer>, bool>> initiations;
  int drops = 0;

 private:
  std::shared_ptr<const DeviceIdentity> identity_ = std::make_shared<DeviceIdentity>();
  uint64_t next_seq_ = 0;
};

}  // namespace qv::wg
