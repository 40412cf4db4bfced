// TCP connections and listeners over lwIP's callback API.
//
// Receiving: lwIP hands segments to the receive callback, which copies them into the connection's
// buffer; the receive window is reopened only as the user reads, so the buffer (one window) never
// overflows and a slow reader slows the sender down.
// Sending: Write parks the caller's buffer in the state and the lwIP thread copies from it into
// segments as send space frees up; the caller waits until every byte is queued.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "lwip/tcp.h"
#include "netstack/netstack.h"
#include "netstack/stack.h"

namespace qv::netstack {

class TcpConnState final : public Endpoint {
 public:
  explicit TcpConnState(Stack* stack);

  // Any thread.
  Result<void> Connect(Ipv4 addr, uint16_t port, Duration timeout);
  Result<size_t> Read(std::span<uint8_t> buf, Duration timeout);
  Result<void> Write(std::span<const uint8_t> data);
  Result<void> CloseWrite();
  Result<void> Close();
  Ipv4AddrPort Local() const;
  Ipv4AddrPort Remote() const;

  // lwIP thread.
  void Attach(struct tcp_pcb* pcb, bool connected);  // registers with the stack
  void ApplyRecved();
  void Detach() override;
  // Aborts the connection (an accept queue closing, a dial giving up).
  void Abort() { Release(/*abort=*/true, ErrConnAborted()); }

 private:
  static err_t OnConnected(void* arg, struct tcp_pcb* pcb, err_t err);
  static err_t OnRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err);
  static err_t OnSent(void* arg, struct tcp_pcb* pcb, u16_t len);
  static err_t OnPoll(void* arg, struct tcp_pcb* pcb);
  static void OnError(void* arg, err_t err);
  Result<void> StartConnect(Ipv4 addr, uint16_t port);  // lwIP thread
  void PumpWrite();                                     // lwIP thread
  // lwIP thread: unhooks and closes (or aborts) the control block; later calls fail with err.
  void Release(bool abort, const Error& err);
  void LostPcbLocked(const Error& err);

  Stack* const stack_;
  struct tcp_pcb* pcb_ = nullptr;  // lwIP thread only

  mutable std::mutex mu_;
  std::condition_variable cv_;  // any of the fields below changed
  bool attached_ = false;       // a control block is live
  bool connected_ = false;
  bool eof_ = false;          // the peer sent FIN
  bool closed_ = false;       // Close was called
  bool write_shut_ = false;   // CloseWrite was called
  std::optional<Error> err_;  // the connection is gone
  // Received bytes, a ring of one window.
  std::vector<uint8_t> rbuf_;
  size_t rhead_ = 0;
  size_t rsize_ = 0;
  size_t unacked_ = 0;  // read by the user, not yet given back to the window
  bool recved_queued_ = false;
  // The write in progress: the lwIP thread copies from wptr_ and clears it when done or
  // when the connection goes; the writer waits for that before its buffer may go away.
  bool writing_ = false;
  const uint8_t* wptr_ = nullptr;
  size_t wleft_ = 0;
  Ipv4AddrPort local_;
  Ipv4AddrPort remote_;
};

class TcpListenerState final : public Endpoint {
 public:
  // Established connections waiting for Accept; beyond this they are reset.
  static constexpr size_t kAcceptQueue = 16;

  explicit TcpListenerState(Stack* stack) : stack_(stack) {}

  Result<void> Listen(uint16_t port);
  Result<std::shared_ptr<TcpConnState>> Accept(Duration timeout);
  Result<void> Close();
  Ipv4AddrPort Addr() const;

  void Detach() override;  // lwIP thread

 private:
  static err_t OnAccept(void* arg, struct tcp_pcb* newpcb, err_t err);
  void Release();  // lwIP thread

  Stack* const stack_;
  struct tcp_pcb* pcb_ = nullptr;  // lwIP thread only

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<TcpConnState>> pending_;
  bool closed_ = false;
  bool stack_closed_ = false;
  Ipv4AddrPort addr_;
};

}  // namespace qv::netstack
