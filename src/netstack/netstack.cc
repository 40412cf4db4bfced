#include "netstack/netstack.h"

#include <string>
#include <utility>

#include "netstack/ping.h"
#include "netstack/stack.h"
#include "netstack/tcp.h"
#include "netstack/udp.h"

namespace qv::netstack {
namespace {

constexpr int kMinMtu = 576;
constexpr int kMaxMtu = 65535;

// The engine's view of a stack.
class NetTunDevice final : public wg::TunDevice {
 public:
  explicit NetTunDevice(std::shared_ptr<Stack> stack) : stack_(std::move(stack)) {}
  ~NetTunDevice() override { stack_->Close(); }
  NetTunDevice(const NetTunDevice&) = delete;
  NetTunDevice& operator=(const NetTunDevice&) = delete;

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override {
    return stack_->ReadPackets(bufs, sizes, offset);
  }
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    return stack_->WritePackets(bufs, offset);
  }
  Result<int> Mtu() override { return stack_->Mtu(); }
  Result<std::string> Name() override { return std::string("netstack"); }
  std::optional<wg::TunEvent> NextEvent() override { return stack_->NextEvent(); }
  size_t BatchSize() const override { return Stack::kBatchSize; }
  Result<void> Close() override {
    stack_->Close();
    return Ok();
  }

 private:
  const std::shared_ptr<Stack> stack_;
};

}  // namespace

const Error& ErrTimeout() {
  static const Error kErr = Error::Sentinel("i/o timeout");
  return kErr;
}
const Error& ErrConnRefused() {
  static const Error kErr = Error::Sentinel("connection refused");
  return kErr;
}
const Error& ErrConnReset() {
  static const Error kErr = Error::Sentinel("connection reset by peer");
  return kErr;
}
const Error& ErrConnAborted() {
  static const Error kErr = Error::Sentinel("connection aborted");
  return kErr;
}
const Error& ErrAddrInUse() {
  static const Error kErr = Error::Sentinel("address already in use");
  return kErr;
}

TcpConn::TcpConn(std::shared_ptr<Stack> stack, std::shared_ptr<TcpConnState> state)
    : stack_(std::move(stack)), state_(std::move(state)) {}
TcpConn::~TcpConn() { (void)state_->Close(); }
Result<size_t> TcpConn::Read(std::span<uint8_t> buf, Duration timeout) {
  return state_->Read(buf, timeout);
}
Result<void> TcpConn::Write(std::span<const uint8_t> data) { return state_->Write(data); }
Result<void> TcpConn::CloseWrite() { return state_->CloseWrite(); }
Result<void> TcpConn::Close() { return state_->Close(); }
Ipv4AddrPort TcpConn::LocalAddr() const { return state_->Local(); }
Ipv4AddrPort TcpConn::RemoteAddr() const { return state_->Remote(); }

TcpListener::TcpListener(std::shared_ptr<Stack> stack, std::shared_ptr<TcpListenerState> state)
    : stack_(std::move(stack)), state_(std::move(state)) {}
TcpListener::~TcpListener() { (void)state_->Close(); }
Result<std::unique_ptr<TcpConn>> TcpListener::Accept(Duration timeout) {
  auto conn = state_->Accept(timeout);
  if (!conn) return Fail(conn.error());
  return std::unique_ptr<TcpConn>(new TcpConn(stack_, std::move(*conn)));
}
Result<void> TcpListener::Close() { return state_->Close(); }
Ipv4AddrPort TcpListener::Addr() const { return state_->Addr(); }

UdpConn::UdpConn(std::shared_ptr<Stack> stack, std::shared_ptr<UdpState> state)
    : stack_(std::move(stack)), state_(std::move(state)) {}
UdpConn::~UdpConn() { (void)state_->Close(); }
Result<void> UdpConn::SendTo(const Ipv4AddrPort& to, std::span<const uint8_t> data) {
  return state_->SendTo(to, data);
}
Result<Datagram> UdpConn::ReceiveFrom(std::span<uint8_t> buf, Duration timeout) {
  return state_->ReceiveFrom(buf, timeout);
}
Result<void> UdpConn::Close() { return state_->Close(); }
Ipv4AddrPort UdpConn::LocalAddr() const { return state_->Local(); }

Net::Net(std::shared_ptr<Stack> stack) : stack_(std::move(stack)) {}

Ipv4 Net::LocalAddress() const { return stack_->Addr(); }

Result<std::unique_ptr<TcpConn>> Net::Dial(Ipv4 addr, uint16_t port, Duration timeout) {
  auto state = std::make_shared<TcpConnState>(stack_.get());
  if (auto r = state->Connect(addr, port, timeout); !r) return Fail(r.error());
  return std::unique_ptr<TcpConn>(new TcpConn(stack_, std::move(state)));
}

Result<std::unique_ptr<TcpListener>> Net::Listen(uint16_t port) {
  auto state = std::make_shared<TcpListenerState>(stack_.get());
  if (auto r = state->Listen(port); !r) return Fail(r.error());
  return std::unique_ptr<TcpListener>(new TcpListener(stack_, std::move(state)));
}

Result<std::unique_ptr<UdpConn>> Net::ListenUdp(uint16_t port) {
  auto state = std::make_shared<UdpState>(stack_.get());
  if (auto r = state->Bind(port); !r) return Fail(r.error());
  return std::unique_ptr<UdpConn>(new UdpConn(stack_, std::move(state)));
}

Result<Duration> Net::Ping(Ipv4 addr, Duration timeout) {
  return stack_->Pinger().Ping(addr, timeout);
}

Result<NetTun> CreateNetTun(const std::vector<Ipv4>& local, const std::vector<Ipv4>& dns, int mtu) {
  if (local.size() != 1) {
    return Fail("netstack: need exactly one local IPv4 address, got " +
                std::to_string(local.size()));
  }
  const Ipv4 addr = local[0];
  if (addr.IsUnspecified() || addr.IsLoopback() || addr.b[0] >= 224) {
    return Fail("netstack: local address " + addr.ToString() + " is not a unicast address");
  }
  if (!dns.empty()) return Fail("netstack: DNS servers are not supported");
  if (mtu < kMinMtu || mtu > kMaxMtu) {
    return Fail("netstack: MTU " + std::to_string(mtu) + " outside " + std::to_string(kMinMtu) +
                "-" + std::to_string(kMaxMtu));
  }
  auto stack = std::make_shared<Stack>(addr, mtu);
  if (auto r = stack->Start(); !r) return Fail(Error::Wrap("netstack", r.error()));
  NetTun tun;
  tun.device = std::make_unique<NetTunDevice>(stack);
  tun.net = std::make_shared<Net>(std::move(stack));
  return tun;
}

}  // namespace qv::netstack
