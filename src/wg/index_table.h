// The device's index table: the random 32-bit local index each handshake and session is named
// by on the wire, mapped to the peer it belongs to and, once the handshake became a session,
// its keypair. Every receive thread looks up each transport message here.
//
// Thread-safety: all methods may be called from any thread; one mutex, held only for the map
// operation itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "base/mutex.h"

namespace qv::wg {

class Keypair;
class Peer;

class IndexTable {
 public:
  struct Entry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null while it names a handshake in progress
  };
  // Where new indexes come from: the system's random source unless a test picks them.
  using RandomSource = std::function<uint32_t()>;

  IndexTable();
  explicit IndexTable(RandomSource random);
  IndexTable(const IndexTable&) = delete;
  IndexTable& operator=(const IndexTable&) = delete;

  // A fresh index for a handshake of peer: random, and drawn again while it names an entry.
  uint32_t New(const std::shared_ptr<Peer>& peer) EXCLUDES(mu_);
  // The handshake under index became a session; nothing when index is gone.
  void SetKeypair(uint32_t index, const std::shared_ptr<Keypair>& keypair) EXCLUDES(mu_);
  void Remove(uint32_t index) EXCLUDES(mu_);
  // Copies the entry of index into out; false when there is none.
  bool Lookup(uint32_t index, Entry& out) const EXCLUDES(mu_);
  size_t Size() const EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);

 private:
  const RandomSource random_;
  mutable Mutex mu_;
  std::unordered_map<uint32_t, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace qv::wg
