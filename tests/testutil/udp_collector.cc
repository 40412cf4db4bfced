#include "testutil/udp_collector.h"

#include <cstdio>
#include <cstdlib>

namespace qv::testutil {

UdpCollector::UdpCollector() {
  auto s = UdpSocket::Open(Ipv4AddrPort{Ipv4{{127, 0, 0, 1}}, 0});
  if (!s) {
    std::fprintf(stderr, "UdpCollector: %s\n", s.error().c_str());
    std::abort();
  }
  sock_ = *s;
  auto local = sock_->LocalAddr();
  if (!local) std::abort();
  addr_ = *local;
  thread_ = std::thread([this] { Loop(); });
}

UdpCollector::~UdpCollector() {
  (void)sock_->Close();
  thread_.join();
}

void UdpCollector::Loop() {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    Ipv4AddrPort from;
    auto n = sock_->RecvFrom(buf, from);
    if (!n) {
      if (sock_->Closed()) return;
      continue;
    }
    std::lock_guard lock(mu_);
    queue_.push_back(Datagram{{buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)}, from});
    cv_.notify_all();
  }
}

void UdpCollector::SendTo(std::span<const uint8_t> data, const Ipv4AddrPort& to) {
  auto r = sock_->SendTo(data, to);
  if (!r) std::fprintf(stderr, "UdpCollector send: %s\n", r.error().c_str());
}

std::optional<Datagram> UdpCollector::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
  Datagram d = std::move(queue_.front());
  queue_.pop_front();
  return d;
}

bool UdpCollector::QuietFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return !queue_.empty(); });
}

}  // namespace qv::testutil
