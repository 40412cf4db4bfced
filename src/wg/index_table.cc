#include "wg/index_table.h"

#include <span>
#include <utility>

#include "wg/crypto.h"

namespace qv::wg {

namespace {

uint32_t RandomIndex() {
  uint32_t index;
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(&index), sizeof index));
  return index;
}

}  // namespace

IndexTable::IndexTable() : random_(RandomIndex) {}

IndexTable::IndexTable(RandomSource random) : random_(std::move(random)) {}

uint32_t IndexTable::New(const std::shared_ptr<Peer>& peer) {
  MutexLock lock(mu_);
  for (;;) {
    uint32_t index = random_();
    if (entries_.try_emplace(index, Entry{peer, nullptr}).second) return index;
  }
}

void IndexTable::SetKeypair(uint32_t index, const std::shared_ptr<Keypair>& keypair) {
  MutexLock lock(mu_);
  auto it = entries_.find(index);
  if (it != entries_.end()) it->second.keypair = keypair;
}

void IndexTable::Remove(uint32_t index) {
  MutexLock lock(mu_);
  entries_.erase(index);
}

bool IndexTable::Lookup(uint32_t index, Entry& out) const {
  MutexLock lock(mu_);
  auto it = entries_.find(index);
  if (it == entries_.end()) return false;
  out = it->second;
  return true;
}

size_t IndexTable::Size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

void IndexTable::Clear() {
  MutexLock lock(mu_);
  entries_.clear();
}

}  // namespace qv::wg
