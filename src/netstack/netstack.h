// A userspace TCP/IP stack (lwIP) presented to the WireGuard engine as its tunnel device, with
// a network handle that dials, listens, sends datagrams and pings from inside the mesh.
//
//   auto tun = CreateNetTun({addr}, {}, 1280);   // tun->device goes to the engine
//   auto conn = tun->net->Dial(peer, 80, std::chrono::seconds(5));
//
// The device's Read yields the IP packets the stack sends; Write feeds it the packets that
// arrive. Closing the device tears the stack down: every blocked call on the device, the
// network handle and its connections returns an error for which Is(err, ErrClosed()) holds,
// and so does every later call.
//
// Every call here is thread-safe and blocking. lwIP itself runs on one thread of this library
// that all stacks in the process share; the calls post their work to it and wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "wg/tun.h"

namespace qv::netstack {

using Duration = std::chrono::steady_clock::duration;
// Wait without a time limit.
inline constexpr Duration kForever = Duration::max();

const Error& ErrTimeout();      // "i/o timeout"
const Error& ErrConnRefused();  // "connection refused"
const Error& ErrConnReset();    // "connection reset by peer"
const Error& ErrConnAborted();  // "connection aborted"
const Error& ErrAddrInUse();    // "address already in use"

class Stack;
class TcpConnState;
class TcpListenerState;
class UdpState;

// One TCP connection. Read and Write may run concurrently on two threads; Close from any
// thread wakes both. The destructor closes.
class TcpConn {
 public:
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Reads what has arrived, at most buf.size() bytes, waiting for at least one; 0 once the
  // peer has closed its side and everything before has been read. ErrTimeout after timeout
  // (the connection stays usable).
  Result<size_t> Read(std::span<uint8_t> buf, Duration timeout = kForever);
  // Returns once all of data is queued in the stack (or the connection failed).
  Result<void> Write(std::span<const uint8_t> data);
  // Sends FIN after the queued data; reading goes on.
  Result<void> CloseWrite();
  // Graceful close: queued data is still delivered, then FIN. Unread input is discarded.
  Result<void> Close();

  Ipv4AddrPort LocalAddr() const;
  Ipv4AddrPort RemoteAddr() const;

 private:
  friend class Net;
  friend class TcpListener;
  TcpConn(std::shared_ptr<Stack> stack, std::shared_ptr<TcpConnState> state);
  std::shared_ptr<Stack> stack_;
  std::shared_ptr<TcpConnState> state_;
};

// A listening TCP port. At most a fixed number of established connections wait for Accept;
// beyond that new ones are reset.
class TcpListener {
 public:
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  Result<std::unique_ptr<TcpConn>> Accept(Duration timeout = kForever);
  Result<void> Close();
  Ipv4AddrPort Addr() const;

 private:
  friend class Net;
  TcpListener(std::shared_ptr<Stack> stack, std::shared_ptr<TcpListenerState> state);
  std::shared_ptr<Stack> stack_;
  std::shared_ptr<TcpListenerState> state_;
};

struct Datagram {
  size_t size = 0;  // bytes copied into the caller's buffer (a longer datagram is cut)
  Ipv4AddrPort from;
};

// A bound UDP port. Received datagrams wait in a bounded queue; when it is full, new ones are
// dropped.
class UdpConn {
 public:
  ~UdpConn();
  UdpConn(const UdpConn&) = delete;
  UdpConn& operator=(const UdpConn&) = delete;

  Result<void> SendTo(const Ipv4AddrPort& to, std::span<const uint8_t> data);
  Result<Datagram> ReceiveFrom(std::span<uint8_t> buf, Duration timeout = kForever);
  Result<void> Close();
  Ipv4AddrPort LocalAddr() const;

 private:
  friend class Net;
  UdpConn(std::shared_ptr<Stack> stack, std::shared_ptr<UdpState> state);
  std::shared_ptr<Stack> stack_;
  std::shared_ptr<UdpState> state_;
};

// The network handle of one stack. Every socket is bound to the stack's one address.
class Net {
 public:
  explicit Net(std::shared_ptr<Stack> stack);

  Ipv4 LocalAddress() const;

  // Connects to addr:port; ErrTimeout when no answer came within timeout, ErrConnRefused
  // when the peer reset the attempt.
  Result<std::unique_ptr<TcpConn>> Dial(Ipv4 addr, uint16_t port, Duration timeout);
  // Listens on port (0 picks a free one).
  Result<std::unique_ptr<TcpListener>> Listen(uint16_t port);
  // Binds a UDP port (0 picks a free one).
  Result<std::unique_ptr<UdpConn>> ListenUdp(uint16_t port);
  // Sends one ICMP echo request and returns the round-trip time of its reply.
  Result<Duration> Ping(Ipv4 addr, Duration timeout);

 private:
  std::shared_ptr<Stack> stack_;
};

struct NetTun {
  std::unique_ptr<wg::TunDevice> device;
  std::shared_ptr<Net> net;
};

// A stack with exactly one local IPv4 address, no DNS servers (none is supported) and the given
// MTU (576 to 65535). Two live stacks in one process must have different addresses.
Result<NetTun> CreateNetTun(const std::vector<Ipv4>& local, const std::vector<Ipv4>& dns, int mtu);

}  // namespace qv::netstack
