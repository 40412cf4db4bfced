/*
 * Moves datagrams one socket call at a time: Receive hands out a single datagram as a view into
 * one reused buffer, and Queue gathers up to kBatch views for Flush to send in order. Queued views
 * into that buffer must be flushed before the next Receive overwrites it.
 */
#include <vector>

#include "devserver/relay_io.h"

namespace qv::devserver {

struct RelayIO::Impl {
  std::shared_ptr<UdpSocket> sock;
  ErrorPause pause;
  // Holds the largest IPv4 UDP payload, 65507 bytes, whole.
  std::vector<uint8_t> buf = std::vector<uint8_t>(65535);
  RelayDatagram got;
  std::vector<RelayDatagram> out;
};

RelayIO::RelayIO(std::shared_ptr<UdpSocket> sock, ErrorPause::Sleep sleep)
    : impl_(std::make_unique<Impl>()) {
  impl_->pause = ErrorPause(std::move(sleep));
  impl_->sock = std::move(sock);
  impl_->out.reserve(kBatch);
}

RelayIO::~RelayIO() = default;

Result<std::span<const RelayDatagram>> RelayIO::Receive() {
  Impl& s = *impl_;
  for (;;) {
    auto n = s.sock->RecvFrom(s.buf, s.got.addr);
    if (!n) {
      if (s.sock->Closed()) return Fail(ErrClosed());
      s.pause.Failed();
      continue;
    }
    s.pause.Succeeded();
    s.got.data = std::span<const uint8_t>(s.buf.data(), *n);
    return std::span<const RelayDatagram>(&s.got, 1);
  }
}

size_t RelayIO::Queue(std::span<const uint8_t> data, const Ipv4AddrPort& to) {
  size_t failed = impl_->out.size() == kBatch ? Flush() : 0;
  impl_->out.push_back(RelayDatagram{data, to});
  return failed;
}

size_t RelayIO::Flush() {
  size_t failed = 0;
  for (const auto& d : impl_->out) {
    // A failed send is counted and the loop goes on.
    if (!impl_->sock->SendTo(d.data, d.addr)) ++failed;
  }
  impl_->out.clear();
  return failed;
}

}  // namespace qv::devserver
