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

}  // namespace qv
