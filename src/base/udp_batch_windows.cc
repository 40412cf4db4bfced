// Windows: one datagram per call through the socket's own reads and writes.
#include <algorithm>
#include <memory>

#include "base/udp_batch.h"

namespace qv {

struct UdpReceiver::Impl {
  std::shared_ptr<UdpSocket> sock;
  std::unique_ptr<uint8_t[]> buf;
  UdpDatagram got;
};

UdpReceiver::UdpReceiver(std::shared_ptr<UdpSocket> sock, size_t /*batch*/)
    : impl_(std::make_unique<Impl>()) {
  impl_->sock = std::move(sock);
}

UdpReceiver::~UdpReceiver() = default;

bool UdpReceiver::Coalescing() const { return false; }

void UdpReceiver::Release() { impl_->buf.reset(); }

Result<std::span<const UdpDatagram>> UdpReceiver::Receive() { return Receive(-1); }

Result<std::span<const UdpDatagram>> UdpReceiver::Receive(int /*timeout_ms*/) {
  Impl& s = *impl_;
  if (!s.buf) s.buf = std::make_unique<uint8_t[]>(kMaxUdpPayload);
  Ipv4AddrPort from;
  auto n = s.sock->RecvFrom({s.buf.get(), kMaxUdpPayload}, from);
  if (!n) return Fail(n.error());
  s.got = UdpDatagram{{s.buf.get(), *n}, from, 0};
  return std::span<const UdpDatagram>(&s.got, 1);
}

Result<void> UdpSender::SendQueued() {
  for (sent_ = 0; sent_ < queued_; ++sent_) {
    if (auto r = sock_.SendTo(queue_[sent_].head, queue_[sent_].body, queue_[sent_].to); !r) {
      return r;
    }
  }
  return Ok();
}

}  // namespace qv
