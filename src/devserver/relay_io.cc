#include "devserver/relay_io.h"

#include <algorithm>
#include <thread>

namespace qv::devserver {

ErrorPause::ErrorPause(Sleep sleep) : sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

void ErrorPause::Failed() {
  ++failures_;
  if (failures_ <= kFreeFailures) return;
  // kFirst, doubled for each failure past the free ones; the shift is capped so it cannot
  // overflow however long the failures last.
  const int doublings = std::min(failures_ - kFreeFailures - 1, 16);
  sleep_(std::min(kFirst * (int64_t{1} << doublings), kMost));
}

RelayIo::RelayIo(std::shared_ptr<UdpSocket> sock, ErrorPause::Sleep sleep)
    : sock_(sock), pause_(std::move(sleep)), in_(std::move(sock), kBatch), out_(*sock_) {}

Result<std::span<const UdpDatagram>> RelayIo::Receive() {
  for (;;) {
    auto got = in_.Receive();
    if (got) {
      pause_.Succeeded();
      return got;
    }
    if (sock_->Closed() || Is(got.error(), ErrClosed())) return Fail(ErrClosed());
    pause_.Failed();
  }
}

size_t RelayIo::Queue(std::span<const uint8_t> data, const Ipv4AddrPort& to) {
  const size_t failed = queued_ == kQueue ? Flush() : 0;
  pending_[queued_++] = Pending{data, to};
  return failed;
}

size_t RelayIo::Flush() {
  size_t failed = 0;
  // The sender stops at the first datagram it cannot send; that one is counted and skipped,
  // and the rest are given to it again. The queue never exceeds the sender's capacity, so it
  // never flushes by itself and Sent() always covers the whole of what it was given.
  for (size_t from = 0; from < queued_;) {
    for (size_t i = from; i < queued_; ++i) out_.Queue(pending_[i].data, {}, pending_[i].to);
    auto r = out_.Flush();
    if (r) break;
    if (Is(r.error(), ErrClosed())) {
      failed += queued_ - from - std::min(out_.Sent(), queued_ - from);
      break;
    }
    ++failed;
    from += out_.Sent() + 1;
  }
  queued_ = 0;
  return failed;
}

}  // namespace qv::devserver
