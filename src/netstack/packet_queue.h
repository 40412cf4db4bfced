// A bounded FIFO of packets whose slot buffers are kept and reused, so a steady flow of
// packets costs no allocation. Not synchronised: its owner's mutex guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/ipv4.h"

namespace qv::netstack {

class PacketQueue {
 public:
  // A slot's buffer is never smaller than this, so packets up to a full-size Ethernet frame
  // reuse it without growing.
  static constexpr size_t kMinSlotBytes = 2048;

  explicit PacketQueue(size_t capacity) : slots_(capacity) {}

  bool Empty() const { return size_ == 0; }
  bool Full() const { return size_ == slots_.size(); }
  size_t Size() const { return size_; }

  // Appends a packet of len bytes and returns its memory for the caller to fill, or nullptr
  // when the queue is full.
  uint8_t* PushBack(size_t len, const Ipv4AddrPort& from = {}) {
    if (Full()) return nullptr;
    Slot& s = slots_[(head_ + size_) % slots_.size()];
    if (s.buf == nullptr || s.cap < len) {  // a fresh slot has no buffer, even for len 0
      s.cap = std::max(len, kMinSlotBytes);
      s.buf = std::make_unique_for_overwrite<uint8_t[]>(s.cap);
    }
    s.len = len;
    s.from = from;
    ++size_;
    return s.buf.get();
  }

  struct Packet {
    std::span<const uint8_t> data;
    Ipv4AddrPort from;
  };
  // The oldest packet; valid until PopFront. Only when not empty.
  Packet Front() const {
    const Slot& s = slots_[head_];
    return Packet{std::span<const uint8_t>(s.buf.get(), s.len), s.from};
  }
  void PopFront() {
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }
  void Clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> buf;
    size_t cap = 0;
    size_t len = 0;
    Ipv4AddrPort from;
  };
  std::vector<Slot> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace qv::netstack
