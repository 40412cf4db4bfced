#include "base/udp_batch.h"

#include <utility>

namespace qv {

void UdpSender::Queue(std::span<const uint8_t> head, std::span<const uint8_t> body,
                      const Ipv4AddrPort& to) {
  if (queued_ == kCapacity) {
    if (auto r = Flush(); !r && !failed_) failed_ = r.error();
  }
  queue_[queued_++] = Entry{head, body, to};
}

Result<void> UdpSender::Flush() {
  if (failed_) {
    queued_ = 0;
    sent_ = 0;
    const Error e = *failed_;
    failed_.reset();
    return Fail(e);
  }
  auto r = SendQueued();
  queued_ = 0;
  return r;
}

size_t UdpSender::RunEnd(size_t i, bool segment) const {
  const size_t size = queue_[i].Size();
  size_t end = i + 1;
  if (!segment || size == 0) return end;
  size_t total = size;
  while (end < queued_ && end - i < kMaxSegments && queue_[end].to == queue_[i].to &&
         queue_[end].Size() <= size && queue_[end].Size() > 0 &&
         total + queue_[end].Size() <= kMaxUdpPayload) {
    total += queue_[end].Size();
    const bool shorter = queue_[end].Size() < size;
    ++end;
    if (shorter) break;  // only the last of a run may be shorter
  }
  return end;
}

}  // namespace qv
