// The packet buffers of one packet thread: count buffers of one size, in one block allocated
// once when the thread starts and never initialised. The system maps a page of it in only when
// a packet is first written there, so an idle engine holds next to none of it, and a busy one
// only the pages its packets reach: a buffer sized for the largest datagram costs one page per
// MTU-sized packet, not 64 KiB. Each buffer starts on a page boundary, so a small packet never
// straddles two pages.
#pragma once

#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

namespace qv::wg {

class PacketBuffers {
 public:
  static constexpr size_t kPageSize = 4096;

  PacketBuffers(size_t count, size_t size)
      : count_(count),
        size_(size),
        stride_((size + kPageSize - 1) / kPageSize * kPageSize),
        block_(
            static_cast<uint8_t*>(::operator new[](count* stride_, std::align_val_t{kPageSize}))) {}

  // Every buffer, of size bytes each; their contents are undefined until written.
  std::vector<std::span<uint8_t>> Spans() const {
    std::vector<std::span<uint8_t>> out(count_);
    for (size_t i = 0; i < count_; ++i) out[i] = std::span(block_.get() + i * stride_, size_);
    return out;
  }

  // Gives the pages packets reached back to the system, for a thread that went quiet; the
  // buffers stay usable (their contents are undefined anyway) and cost a page fault per page
  // when traffic comes again.
  void Release() const {
#ifndef _WIN32
    ::madvise(block_.get(), count_ * stride_, MADV_DONTNEED);
#endif
  }

 private:
  struct Free {
    void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{kPageSize}); }
  };

  size_t count_;
  size_t size_;
  size_t stride_;
  std::unique_ptr<uint8_t, Free> block_;
};

}  // namespace qv::wg
