/*
 * Turns lwIP's callback-driven TCP into blocking calls for user threads, for connections and
 * listeners alike. A user call posts its lwIP work through Stack::Run, then waits on cv_;
 * callbacks on the lwIP thread change the state under mu_ and notify. pcb_ is used on the lwIP
 * thread alone, so user threads look at attached_ and err_ instead. Received bytes go into a ring
 * buffer, and the peer's window reopens as they are read. While lwIP holds a raw pointer to an
 * object, the stack's registration keeps that object alive.
 */
#include "netstack/tcp.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "lwip/pbuf.h"

namespace qv::netstack {
namespace {

// lwIP's poll callback period, in its coarse timer ticks (500 ms each): how soon a write that
// found no memory for segments tries again when no acknowledgement wakes it first.
constexpr u8_t kPollTicks = 2;
constexpr size_t kMaxChunk = 0xffff;  // tcp_write and tcp_recved take 16-bit lengths

std::string DialText(Ipv4 addr, uint16_t port) {
  return "dial tcp " + Ipv4AddrPort{addr, port}.ToString();
}

}  // namespace

// The ring is as large as the full TCP window, so whatever the peer may send fits, provided the
// window reopens no further than the bytes read.
TcpConnState::TcpConnState(Stack* stack) : stack_(stack), rbuf_(TCP_WND) {}

// The timeout covers the wait for the handshake, not the task that starts it.
Result<void> TcpConnState::Connect(Ipv4 addr, uint16_t port, Duration timeout) {
  if (stack_->IsClosed()) return Fail(ErrClosed());
  if (port == 0 || addr.IsUnspecified()) return Fail(DialText(addr, port) + ": invalid address");
  Result<void> started = Ok();
  if (!stack_->Run([&] { started = StartConnect(addr, port); })) return Fail(ErrClosed());
  if (!started) return Wrap(DialText(addr, port), started.error());

  std::unique_lock lock(mu_);
  WaitFor(cv_, lock, timeout, [&] { return connected_ || err_.has_value(); });
  // Tested before err_: a connection that was established and then lost at once still counts as
  // dialled, and the error shows on a later read or write.
  if (connected_) return Ok();
  if (err_) return Wrap(DialText(addr, port), *err_);
  lock.unlock();
  // The handshake may finish between the timeout and this task; the connection is aborted all the
  // same, so the caller's timeout stays true. If the block is already gone, Release does nothing.
  stack_->Run([&] { Release(/*abort=*/true, ErrTimeout()); });
  return Wrap(DialText(addr, port), ErrTimeout());
}

// lwIP thread. Until Attach a failure frees the bare block; after it, Release must also undo the
// callbacks and the registration.
Result<void> TcpConnState::StartConnect(Ipv4 addr, uint16_t port) {
  struct tcp_pcb* pcb = tcp_new();
  if (pcb == nullptr) return Fail(LwipError("new connection", ERR_MEM));
  tcp_bind_netif(pcb, stack_->LwipNetif());
  const ip4_addr_t local = stack_->LwipAddr();
  // Port 0 lets lwIP pick a free local port, which Attach then records.
  err_t err = tcp_bind(pcb, &local, 0);
  if (err != ERR_OK) {
    tcp_abort(pcb);
    return Fail(LwipError("bind", err));
  }
  Attach(pcb, /*connected=*/false);
  const ip4_addr_t dst = ToLwip(addr);
  err = tcp_connect(pcb, &dst, port, &TcpConnState::OnConnected);
  if (err != ERR_OK) {
    Release(/*abort=*/true, ErrConnAborted());
    return Fail(LwipError("connect", err));
  }
  // Attach read the remote address before tcp_connect had set it, so it is stored again here.
  std::lock_guard lock(mu_);
  remote_ = Ipv4AddrPort{addr, port};
  return Ok();
}

// lwIP thread, for dialled and accepted connections. The object must already be owned by a
// shared_ptr, or shared_from_this fails, so a constructor cannot call this.
void TcpConnState::Attach(struct tcp_pcb* pcb, bool connected) {
  pcb_ = pcb;
  tcp_arg(pcb, this);
  tcp_recv(pcb, &TcpConnState::OnRecv);
  tcp_sent(pcb, &TcpConnState::OnSent);
  tcp_err(pcb, &TcpConnState::OnError);
  tcp_poll(pcb, &TcpConnState::OnPoll, kPollTicks);
  tcp_nagle_disable(pcb);  // Write hands over whole buffers; small ones should go at once
  tcp_bind_netif(pcb, stack_->LwipNetif());
  {
    std::lock_guard lock(mu_);
    attached_ = true;
    connected_ = connected;
    local_ = Ipv4AddrPort{FromLwip(pcb->local_ip), pcb->local_port};
    remote_ = Ipv4AddrPort{FromLwip(pcb->remote_ip), pcb->remote_port};
  }
  stack_->Register(shared_from_this());
}

// Returns what is buffered, up to buf's size, without waiting to fill it. Zero means end of
// stream, or an empty buf.
Result<size_t> TcpConnState::Read(std::span<uint8_t> buf, Duration timeout) {
  if (stack_->IsClosed()) return Fail(ErrClosed());
  std::unique_lock lock(mu_);
  if (closed_) return Fail(ErrClosed());
  if (buf.empty()) return 0;
  if (!WaitFor(cv_, lock, timeout, [&] { return rsize_ > 0 || eof_ || err_ || closed_; })) {
    return Fail(ErrTimeout());
  }
  if (closed_) return Fail(ErrClosed());
  // Buffered bytes come before end of stream, and end of stream before an error, so data received
  // ahead of a reset is still delivered.
  if (rsize_ == 0) {
    if (eof_) return 0;
    return Fail(*err_);
  }
  const size_t n = std::min(buf.size(), rsize_);
  // The data may wrap. With a ring of 1000, rhead_ 900 and n 300, 100 bytes come from the end and
  // 200 from the start, and rhead_ becomes 1200 % 1000 = 200.
  const size_t first = std::min(n, rbuf_.size() - rhead_);
  std::memcpy(buf.data(), rbuf_.data() + rhead_, first);
  std::memcpy(buf.data() + first, rbuf_.data(), n - first);
  rhead_ = (rhead_ + n) % rbuf_.size();
  rsize_ -= n;
  unacked_ += n;
  // One queue entry serves many reads: until ApplyRecved runs, further reads just add to unacked_.
  // A detached connection has no window to reopen.
  const bool queue = attached_ && !recved_queued_;
  if (queue) recved_queued_ = true;
  lock.unlock();
  if (queue) stack_->QueueRecved(std::static_pointer_cast<TcpConnState>(shared_from_this()));
  return n;
}

// lwIP thread. The count and the flag are reset under one lock, so a read that comes later queues
// the connection again and its bytes are not forgotten.
void TcpConnState::ApplyRecved() {
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = unacked_;
    unacked_ = 0;
    recved_queued_ = false;
  }
  if (pcb_ == nullptr) return;
  // For example, 150000 bytes go back as 65535, 65535 and 18930.
  while (n > 0) {
    const size_t chunk = std::min(n, kMaxChunk);
    tcp_recved(pcb_, static_cast<u16_t>(chunk));
    n -= chunk;
  }
}

// Blocks until lwIP has copied all of data or the connection fails; success does not mean the peer
// has acknowledged it. The lwIP thread reads straight from the caller's buffer, so returning while
// wptr_ is set would leave it a dangling pointer.
Result<void> TcpConnState::Write(std::span<const uint8_t> data) {
  if (stack_->IsClosed()) return Fail(ErrClosed());
  std::unique_lock lock(mu_);
  // wptr_ and wleft_ describe a single buffer, so writers take turns, which also keeps their bytes
  // from interleaving.
  cv_.wait(lock, [&] { return !writing_; });
  if (closed_ || write_shut_) return Fail(ErrClosed());
  if (!attached_) return Fail(err_ ? *err_ : ErrClosed());
  if (data.empty()) return Ok();
  writing_ = true;
  wptr_ = data.data();
  wleft_ = data.size();
  lock.unlock();
  // If the stack closed meanwhile, its teardown detaches the connection and clears wptr_.
  stack_->Run([&] { PumpWrite(); });
  lock.lock();
  cv_.wait(lock, [&] { return wptr_ == nullptr; });
  writing_ = false;
  // A failure clears wptr_ but leaves wleft_ above zero, which tells it apart from a finished
  // write.
  const bool all = wleft_ == 0;
  const bool closed = closed_;
  const std::optional<Error> err = err_;
  lock.unlock();
  cv_.notify_all();  // another writer may be waiting for its turn
  if (all) return Ok();
  if (closed) return Fail(ErrClosed());
  return Fail(err ? *err : ErrClosed());
}

// lwIP thread. Queues as much of the pending write as fits and stores where to resume. While a
// write is pending wptr_ and wleft_ change on this thread alone, so the copies taken here hold
// without the lock.
void TcpConnState::PumpWrite() {
  const uint8_t* p = nullptr;
  size_t left = 0;
  {
    std::lock_guard lock(mu_);
    p = wptr_;
    left = wleft_;
  }
  if (p == nullptr || pcb_ == nullptr) return;
  err_t err = ERR_OK;
  while (left > 0) {
    const size_t room = tcp_sndbuf(pcb_);
    if (room == 0) break;
    const size_t n = std::min({left, room, kMaxChunk});
    // COPY lets the caller reuse its buffer once Write returns; MORE withholds the push flag while
    // further chunks follow.
    const u8_t flags = TCP_WRITE_FLAG_COPY | (left > n ? TCP_WRITE_FLAG_MORE : 0);
    err = tcp_write(pcb_, p, static_cast<u16_t>(n), flags);
    if (err == ERR_MEM) {  // segment queue full: the sent or poll callback resumes
      err = ERR_OK;
      break;
    }
    if (err != ERR_OK) break;
    p += n;
    left -= n;
  }
  // tcp_write just queues segments; this sends them, including those queued before the loop
  // stopped early.
  tcp_output(pcb_);
  bool done = false;
  {
    std::lock_guard lock(mu_);
    if (err != ERR_OK) {
      if (!err_) err_ = LwipError("write", err);
      wptr_ = nullptr;
    } else {
      wptr_ = left > 0 ? p : nullptr;
      wleft_ = left;
    }
    done = wptr_ == nullptr;
  }
  if (done) cv_.notify_all();
}

// Waits for a running Write, so the FIN follows all of its bytes. Reading goes on as before.
Result<void> TcpConnState::CloseWrite() {
  if (stack_->IsClosed()) return Fail(ErrClosed());
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !writing_; });
    if (closed_) return Fail(ErrClosed());
    if (write_shut_) return Ok();
    if (!attached_) return Fail(err_ ? *err_ : ErrClosed());
    write_shut_ = true;
  }
  Result<void> r = Ok();
  const bool ran = stack_->Run([&] {
    // The connection may have been lost after the check above, while this task was queued.
    if (pcb_ == nullptr) {
      r = Fail(ErrClosed());
      return;
    }
    const err_t err = tcp_shutdown(pcb_, /*shut_rx=*/0, /*shut_tx=*/1);
    if (err != ERR_OK) r = Fail(LwipError("close write", err));
  });
  if (!ran) return Fail(ErrClosed());
  return r;
}

// Only the first call does the work. closed_ wakes blocked readers at once, while a blocked Write
// returns when Release clears wptr_.
Result<void> TcpConnState::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
  }
  cv_.notify_all();
  // Refused once the stack is closed: its teardown releases the connection then.
  stack_->Run([&] { Release(/*abort=*/false, ErrClosed()); });
  return Ok();
}

Ipv4AddrPort TcpConnState::Local() const {
  std::lock_guard lock(mu_);
  return local_;
}

Ipv4AddrPort TcpConnState::Remote() const {
  std::lock_guard lock(mu_);
  return remote_;
}

// mu_ must be held, and the caller notifies cv_ afterwards. The first error is kept, and clearing
// wptr_ ends a blocked Write.
void TcpConnState::LostPcbLocked(const Error& err) {
  attached_ = false;
  if (!err_) err_ = err;
  wptr_ = nullptr;
}

// lwIP thread. Does nothing once the block is gone, so a timeout, Close and teardown may each call
// it in any order.
void TcpConnState::Release(bool abort, const Error& err) {
  struct tcp_pcb* pcb = pcb_;
  if (pcb == nullptr) return;
  pcb_ = nullptr;
  // Callbacks go first: tcp_abort would otherwise call OnError on this object, and a block that is
  // still closing could call into one already destroyed.
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
  tcp_poll(pcb, nullptr, 0);
  size_t unread = 0;
  {
    std::lock_guard lock(mu_);
    // Both parts still count against the window: with 500 bytes read but not reported and 3000
    // unread, 3500 are given back.
    unread = unacked_ + rsize_;
    unacked_ = 0;
    LostPcbLocked(err);
  }
  cv_.notify_all();
  if (abort) {
    tcp_abort(pcb);
  } else {
    // Give back the window of what will never be read, so the close is a FIN rather than a
    // reset and the data queued for sending still goes out.
    while (unread > 0) {
      const size_t chunk = std::min(unread, kMaxChunk);
      tcp_recved(pcb, static_cast<u16_t>(chunk));
      unread -= chunk;
    }
    // tcp_close can fail for lack of memory for the FIN. pcb_ is already null, so nobody could
    // retry later.
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  }
  // The stack's reference may be the last one; holding it keeps this object alive until the
  // function returns.
  const std::shared_ptr<Endpoint> keep = stack_->Unregister(this);
}

// Teardown has already emptied the stack's endpoint map and holds the references itself, so the
// Unregister inside Release finds nothing and does not disturb its loop.
void TcpConnState::Detach() {
  Release(/*abort=*/true, ErrClosed());
  {
    std::lock_guard lock(mu_);
    if (!err_) err_ = ErrClosed();
  }
  cv_.notify_all();
}

// lwIP calls this on success; a failed handshake arrives through OnError.
err_t TcpConnState::OnConnected(void* arg, struct tcp_pcb* /*pcb*/, err_t /*err*/) {
  auto* self = static_cast<TcpConnState*>(arg);
  {
    std::lock_guard lock(self->mu_);
    self->connected_ = true;
  }
  self->cv_.notify_all();
  return ERR_OK;
}

// A null p is the peer's FIN. Returning ERR_OK takes ownership of p, hence the pbuf_free; with
// ERR_MEM it stays lwIP's. The window is not reopened here but after Read, which holds back a peer
// that sends faster than the caller reads.
err_t TcpConnState::OnRecv(void* arg, struct tcp_pcb* /*pcb*/, struct pbuf* p, err_t /*err*/) {
  auto* self = static_cast<TcpConnState*>(arg);
  if (p == nullptr) {
    {
      std::lock_guard lock(self->mu_);
      self->eof_ = true;
    }
    self->cv_.notify_all();
    return ERR_OK;
  }
  {
    std::lock_guard lock(self->mu_);
    const size_t cap = self->rbuf_.size();
    const size_t len = p->tot_len;
    // The window is the buffer's size, so this holds; if not, lwIP keeps the data and offers
    // it again later.
    if (len > cap - self->rsize_) return ERR_MEM;
    // With a ring of 1000, rhead_ 900, rsize_ 50 and len 80, tail is 950: 50 bytes fill the end
    // and the other 30 go to the start.
    const size_t tail = (self->rhead_ + self->rsize_) % cap;
    const size_t first = std::min(len, cap - tail);
    pbuf_copy_partial(p, self->rbuf_.data() + tail, static_cast<u16_t>(first), 0);
    if (first < len) {
      pbuf_copy_partial(p, self->rbuf_.data(), static_cast<u16_t>(len - first),
                        static_cast<u16_t>(first));
    }
    self->rsize_ += len;
  }
  self->cv_.notify_all();
  pbuf_free(p);
  return ERR_OK;
}

err_t TcpConnState::OnSent(void* arg, struct tcp_pcb* /*pcb*/, u16_t /*len*/) {
  // An acknowledgement has freed send space. With no write pending, PumpWrite returns at once.
  static_cast<TcpConnState*>(arg)->PumpWrite();
  return ERR_OK;
}

err_t TcpConnState::OnPoll(void* arg, struct tcp_pcb* /*pcb*/) {
  static_cast<TcpConnState*>(arg)->PumpWrite();
  return ERR_OK;
}

// lwIP has already freed the control block.
void TcpConnState::OnError(void* arg, err_t err) {
  auto* self = static_cast<TcpConnState*>(arg);
  // Cleared first, so that a later Release or ApplyRecved does not touch the freed block.
  self->pcb_ = nullptr;
  const std::shared_ptr<Endpoint> keep = self->stack_->Unregister(self);
  {
    std::lock_guard lock(self->mu_);
    Error e = ErrConnAborted();
    switch (err) {
      case ERR_RST:
        // A reset during the handshake means that nobody listens there. Accepted connections start
        // out connected, so theirs is reported as a reset.
        e = self->connected_ ? ErrConnReset() : ErrConnRefused();
        break;
      case ERR_ABRT:  // lwIP gave up: retransmissions (or the handshake) timed out
        e = self->connected_ ? ErrConnAborted() : ErrTimeout();
        break;
      case ERR_CLSD:  // both sides closed and the last acknowledgement came
        e = ErrClosed();
        break;
      default:
        break;
    }
    self->LostPcbLocked(e);
  }
  self->cv_.notify_all();
}

// With port 0 lwIP chooses the port, and addr_ takes the real one from the listening block.
Result<void> TcpListenerState::Listen(uint16_t port) {
  if (stack_->IsClosed()) return Fail(ErrClosed());
  const std::string what = "listen tcp " + Ipv4AddrPort{stack_->Addr(), port}.ToString();
  Result<void> r = Ok();
  const bool ran = stack_->Run([&] {
    struct tcp_pcb* pcb = tcp_new();
    if (pcb == nullptr) {
      r = Fail(LwipError(what, ERR_MEM));
      return;
    }
    tcp_bind_netif(pcb, stack_->LwipNetif());
    const ip4_addr_t local = stack_->LwipAddr();
    err_t err = tcp_bind(pcb, &local, port);
    struct tcp_pcb* lpcb = nullptr;
    if (err == ERR_OK)
      lpcb = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
    // Covers a failed bind and a failed listen; in both, pcb still belongs to this code. On
    // success lwIP has replaced pcb with the smaller lpcb and freed it.
    if (lpcb == nullptr) {
      tcp_abort(pcb);
      r = Fail(LwipError(what, err));
      return;
    }
    pcb_ = lpcb;
    tcp_arg(lpcb, this);
    tcp_accept(lpcb, &TcpListenerState::OnAccept);
    {
      std::lock_guard lock(mu_);
      addr_ = Ipv4AddrPort{stack_->Addr(), lpcb->local_port};
    }
    stack_->Register(shared_from_this());
  });
  if (!ran) return Fail(ErrClosed());
  return r;
}

err_t TcpListenerState::OnAccept(void* arg, struct tcp_pcb* newpcb, err_t err) {
  auto* self = static_cast<TcpListenerState*>(arg);
  if (err != ERR_OK || newpcb == nullptr) return ERR_VAL;
  bool full = false;
  {
    // The lock may be dropped before the push below: connections are added on this thread alone,
    // so the queue cannot grow meanwhile. If Close comes in between, its Release runs later on
    // this thread and aborts the new entry.
    std::lock_guard lock(self->mu_);
    full = self->closed_ || self->pending_.size() >= kAcceptQueue;
  }
  if (full) {
    tcp_abort(newpcb);
    // ERR_ABRT tells lwIP that the block is already freed; after another error it would abort the
    // block itself.
    return ERR_ABRT;
  }
  auto conn = std::make_shared<TcpConnState>(self->stack_);
  // Attached before it is queued, so data that arrives ahead of Accept is buffered and the caller
  // gets a connection with its addresses set.
  conn->Attach(newpcb, /*connected=*/true);
  {
    std::lock_guard lock(self->mu_);
    self->pending_.push_back(std::move(conn));
  }
  self->cv_.notify_all();
  return ERR_OK;
}

Result<std::shared_ptr<TcpConnState>> TcpListenerState::Accept(Duration timeout) {
  if (stack_->IsClosed()) return Fail(ErrClosed());
  std::unique_lock lock(mu_);
  const bool ready =
      WaitFor(cv_, lock, timeout, [&] { return !pending_.empty() || closed_ || stack_closed_; });
  // Closing wins over queued connections, since Release aborts those.
  if (closed_ || stack_closed_) return Fail(ErrClosed());
  if (!ready) return Fail(ErrTimeout());
  std::shared_ptr<TcpConnState> conn = std::move(pending_.front());
  pending_.pop_front();
  return conn;
}

Result<void> TcpListenerState::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    // Set before the task is posted, so OnAccept turns away connections that arrive ahead of
    // Release.
    closed_ = true;
  }
  cv_.notify_all();
  stack_->Run([&] { Release(); });
  return Ok();
}

Ipv4AddrPort TcpListenerState::Addr() const {
  std::lock_guard lock(mu_);
  return addr_;
}

// lwIP thread. Can run for both Close and teardown; the second run finds no block and an empty
// queue.
void TcpListenerState::Release() {
  if (pcb_ != nullptr) {
    tcp_arg(pcb_, nullptr);
    tcp_close(pcb_);  // a listening block is freed at once
    pcb_ = nullptr;
  }
  std::deque<std::shared_ptr<TcpConnState>> pending;
  {
    std::lock_guard lock(mu_);
    // Swapped out so that the connections are aborted without holding mu_. No caller has received
    // them, so nobody else would close them.
    pending.swap(pending_);
  }
  for (const auto& conn : pending) conn->Abort();
  const std::shared_ptr<Endpoint> keep = stack_->Unregister(this);
}

void TcpListenerState::Detach() {
  Release();
  {
    std::lock_guard lock(mu_);
    // Kept apart from closed_, which records the user's own Close; Accept fails on either.
    stack_closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace qv::netstack
