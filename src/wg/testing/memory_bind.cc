/*
 * Messages travel from one bind's Send through the shared network, which looks up the destination
 * text and queues a copy on the bind found there, until that bind's Receive hands it out. The
 * network's lock is taken before a bind's lock, so bind methods release their own lock before they
 * call into the network; the reverse order could deadlock. Each opening of a bind has a generation
 * number, and Close ends it by moving to the next, which is how receive functions learn that they
 * are stale.
 */
#include "wg/testing/memory_bind.h"

#include <algorithm>
#include <cstring>

#include "base/ipv4.h"

namespace qv::wg {

namespace {

IpAddr AddressOf(std::string_view text) {
  IpAddr ip;
  if (auto ap = Ipv4AddrPort::Parse(text)) {
    std::memcpy(ip.bytes, ap->ip.b.data(), 4);
    return ip;
  }
  if (text.starts_with("peer:")) return ip;
  // FNV-1a: a stable stand-in address per text.
  uint32_t h = 2166136261u;
  // The cast keeps bytes from 0x80 up from sign-extending where char is signed, which would make
  // the derived address depend on the platform.
  for (char c : text) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  // High byte first: "a" hashes to 0xE40C292C, so its bytes are 228, 12, 41, 44.
  for (int i = 0; i < 4; ++i) ip.bytes[i] = static_cast<uint8_t>(h >> (24 - 8 * i));
  return ip;
}

bool ValidText(std::string_view text) {
  if (text.empty()) return false;
  // Compared as unsigned, bytes from 0x80 up pass, so UTF-8 text is accepted.
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

}  // namespace

// ip_ is computed from the member, not the moved-from parameter; this relies on text_ being
// declared before ip_.
MemoryEndpoint::MemoryEndpoint(std::string text) : text_(std::move(text)), ip_(AddressOf(text_)) {}

std::shared_ptr<MemoryNetwork> MemoryNetwork::New() {
  // The constructor is private, out of reach of std::make_shared; a shared_ptr must own the
  // network because NewBind calls shared_from_this.
  return std::shared_ptr<MemoryNetwork>(new MemoryNetwork());
}

std::shared_ptr<MemoryBind> MemoryNetwork::NewBind(const std::string& address, size_t batch_size) {
  std::shared_ptr<MemoryBind> b(
      new MemoryBind(shared_from_this(), address, std::max<size_t>(batch_size, 1)));
  MutexLock lock(mu_);
  // The map holds a plain pointer: the bind keeps the network alive, not the reverse, and its
  // destructor takes the entry out. A second bind on the same address replaces the first.
  binds_[address] = b.get();
  return b;
}

void MemoryNetwork::Deliver(std::string_view to, std::span<const uint8_t> msg,
                            const std::string& from) {
  // Held until Enqueue returns, so a bind being destroyed waits in Detach and the pointer found
  // here stays valid.
  MutexLock lock(mu_);
  auto it = binds_.find(to);
  if (it != binds_.end()) it->second->Enqueue(msg, from);
}

void MemoryNetwork::Rename(MemoryBind* bind, const std::string& old_address,
                           const std::string& address) {
  MutexLock lock(mu_);
  auto it = binds_.find(old_address);
  // Another bind may have taken over the old address since; its entry must stay.
  if (it != binds_.end() && it->second == bind) binds_.erase(it);
  binds_[address] = bind;
}

void MemoryNetwork::Detach(MemoryBind* bind) {
  MutexLock lock(mu_);
  // Matching by pointer finds the entry whatever address the bind has moved to.
  std::erase_if(binds_, [bind](const auto& kv) { return kv.second == bind; });
}

std::pair<std::shared_ptr<MemoryBind>, std::shared_ptr<MemoryBind>> MemoryBind::NewPair(
    const std::string& a_address, const std::string& b_address, size_t batch_size) {
  auto net = MemoryNetwork::New();
  auto a = net->NewBind(a_address, batch_size);
  auto b = net->NewBind(b_address, batch_size);
  return {std::move(a), std::move(b)};
}

MemoryBind::MemoryBind(std::shared_ptr<MemoryNetwork> net, std::string address, size_t batch_size)
    : net_(std::move(net)), batch_size_(batch_size), address_(std::move(address)) {}

MemoryBind::~MemoryBind() { net_->Detach(this); }

Result<OpenResult> MemoryBind::Open(uint16_t port) {
  uint64_t generation;
  {
    MutexLock lock(mu_);
    if (open_) return Fail(ErrBindAlreadyOpen());
    open_ = true;
    // The receive function keeps this number, so one from an earlier opening still fails after the
    // bind is reopened.
    generation = generation_;
  }
  if (port == 0) {
    MutexLock lock(net_->mu_);
    port = net_->next_port_++;
  }
  {
    MutexLock lock(mu_);
    port_ = port;
  }
  OpenResult r;
  r.port = port;
  // The function captures a plain this, so the bind must outlive it.
  r.fns.emplace_back([this, generation](std::span<const std::span<uint8_t>> packets,
                                        std::span<size_t> sizes, std::span<EndpointPtr> eps) {
    return Receive(generation, packets, sizes, eps);
  });
  return r;
}

Result<void> MemoryBind::Close() {
  MutexLock lock(mu_);
  if (open_) {
    open_ = false;
    // A Receive blocked on the old generation sees the change once woken below and returns
    // ErrClosed.
    ++generation_;
    port_ = 0;
    queue_.clear();
  }
  cv_.notify_all();
  return Ok();
}

Result<void> MemoryBind::SetMark(uint32_t mark) {
  MutexLock lock(mu_);
  mark_ = mark;
  return Ok();
}

Result<void> MemoryBind::Send(std::span<const std::span<const uint8_t>> bufs,
                              const EndpointPtr& ep) {
  auto* to = dynamic_cast<const MemoryEndpoint*>(ep.get());
  if (to == nullptr) return Fail(ErrWrongEndpointType());
  std::string from;
  std::shared_ptr<SendHook> hook;
  {
    MutexLock lock(mu_);
    if (!open_) return Fail(ErrClosed());
    from = address_;
    // Sharing ownership lets SetSendHook replace the hook while this call still runs the old one.
    hook = hook_;
  }
  for (std::span<const uint8_t> msg : bufs) {
    // Counted before the hook and the lookup, so messages that are then dropped count as sent too.
    sent_.fetch_add(1, std::memory_order_relaxed);
    if (hook && !(*hook)(msg, *to)) continue;
    net_->Deliver(to->Text(), msg, from);
  }
  return Ok();
}

Result<EndpointPtr> MemoryBind::ParseEndpoint(std::string_view text) {
  if (!ValidText(text)) return Fail("bad endpoint " + Quote(text));
  MutexLock lock(mu_);
  return EndpointLocked(text);
}

// Equal texts yield the same endpoint object for the life of the bind, whether they come from
// ParseEndpoint or from a message's sender.
EndpointPtr MemoryBind::EndpointLocked(std::string_view text) {
  auto it = endpoints_.find(text);
  if (it != endpoints_.end()) return it->second;
  auto ep = std::make_shared<MemoryEndpoint>(std::string(text));
  endpoints_.emplace(std::string(text), ep);
  return ep;
}

bool MemoryBind::Enqueue(std::span<const uint8_t> msg, const std::string& from) {
  MutexLock lock(mu_);
  if (!open_ || queue_.size() >= kMaxQueued) return false;
  queue_.push_back(Message{{msg.begin(), msg.end()}, EndpointLocked(from)});
  cv_.notify_one();
  return true;
}

bool MemoryBind::Inject(std::span<const uint8_t> msg, std::string_view from) {
  return Enqueue(msg, std::string(from));
}

// All or nothing: with 4095 messages queued, a batch of two is refused whole.
bool MemoryBind::Inject(std::span<const std::vector<uint8_t>> msgs, std::string_view from) {
  MutexLock lock(mu_);
  if (!open_ || queue_.size() + msgs.size() > kMaxQueued) return false;
  for (const auto& m : msgs) queue_.push_back(Message{m, EndpointLocked(from)});
  cv_.notify_one();
  return true;
}

// Blocks until at least one message fits a buffer or the generation ends. An oversized message
// uses up no slot, so the next one is tried against the same buffer.
Result<size_t> MemoryBind::Receive(uint64_t generation, std::span<const std::span<uint8_t>> packets,
                                   std::span<size_t> sizes, std::span<EndpointPtr> eps) {
  MutexLock lock(mu_);
  size_t n = std::min({packets.size(), sizes.size(), eps.size(), batch_size_});
  for (;;) {
    while (generation_ == generation && queue_.empty()) lock.Wait(cv_);
    if (generation_ != generation) return Fail(ErrClosed());
    size_t count = 0;
    while (count < n && !queue_.empty()) {
      Message& m = queue_.front();
      // A message longer than the engine's buffer is lost, as a UDP datagram would be cut.
      if (m.data.size() <= packets[count].size()) {
        std::copy(m.data.begin(), m.data.end(), packets[count].begin());
        sizes[count] = m.data.size();
        eps[count] = std::move(m.from);
        ++count;
        received_.fetch_add(1, std::memory_order_relaxed);
      }
      queue_.pop_front();
    }
    // Zero here means that every queued message was too long, so wait again rather than return an
    // empty batch.
    if (count > 0) return count;
  }
}

void MemoryBind::SetSendHook(SendHook hook) {
  MutexLock lock(mu_);
  // An empty function is stored as null, which Send takes as no hook.
  hook_ = hook ? std::make_shared<SendHook>(std::move(hook)) : nullptr;
}

void MemoryBind::SetAddress(std::string address) {
  std::string old;
  {
    MutexLock lock(mu_);
    old = address_;
  }
  // Called without mu_, as the network's lock comes first. Until address_ is set below, messages
  // already arrive at the new address while sends still carry the old one.
  net_->Rename(this, old, address);
  MutexLock lock(mu_);
  address_ = std::move(address);
}

std::string MemoryBind::Address() const {
  MutexLock lock(mu_);
  return address_;
}

bool MemoryBind::IsOpen() const {
  MutexLock lock(mu_);
  return open_;
}

uint16_t MemoryBind::Port() const {
  MutexLock lock(mu_);
  return port_;
}

size_t MemoryBind::Queued() const {
  MutexLock lock(mu_);
  return queue_.size();
}

uint32_t MemoryBind::Mark() const {
  MutexLock lock(mu_);
  return mark_;
}

}  // namespace qv::wg
