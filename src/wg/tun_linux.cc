#include "wg/tun_linux.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace qv::wg {

namespace {

// Closes a descriptor when it goes out of scope, unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

ifreq IfReq(const std::string& name) {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
  return ifr;
}

// Interface ioctls (SIOCGIFMTU and friends) go through any socket of the namespace.
Result<void> IfIoctl(unsigned long req, ifreq& ifr, const char* what) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.Get() < 0) return Fail(ErrnoError("socket", errno));
  if (::ioctl(s.Get(), req, &ifr) != 0) {
    return Fail(ErrnoError(std::string(what) + " " + ifr.ifr_name, errno));
  }
  return Ok();
}

// The kernel cuts a packet to the reader's buffer without saying so; the length in its own
// header tells.
bool WasCut(std::span<const uint8_t> p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4) return ((size_t{p[2]} << 8) | p[3]) > p.size();
  if (p.size() >= 40 && (p[0] >> 4) == 6) return ((size_t{p[4]} << 8) | p[5]) + 40 > p.size();
  return false;
}

constexpr size_t kVnetLen = sizeof(tun_linux_internal::VnetHdr);
// Room for the largest offloaded packet the kernel hands over.
constexpr size_t kGsoMax = 65536 + 256;
// How much of a packet read with offload lands in the engine's buffer; the rest goes to
// gso_buf_. Enough for any packet of a usual tunnel MTU, so those need no copy, while an
// offloaded packet touches no more than this of the engine's buffer and has no more than this
// to copy into gso_buf_.
constexpr size_t kDirectRead = 2048;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

}  // namespace

namespace tun_linux_internal {

uint64_t ChecksumAdd(std::span<const uint8_t> data, uint64_t sum) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  // Sums 32-bit words into 64 bits (no carry is lost before folding), big-endian pairs as
  // the checksum defines them.
  while (n >= 4) {
    sum += (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    sum += (uint32_t{p[0]} << 8) | p[1];
    p += 2;
    n -= 2;
  }
  if (n == 1) sum += uint32_t{p[0]} << 8;
  return sum;
}

uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

bool CompleteChecksum(std::span<uint8_t> packet, uint16_t csum_start, uint16_t csum_offset) {
  if (size_t{csum_start} + csum_offset + 2 > packet.size()) return false;
  // The field holds the pseudo-header sum already; it takes part in the sum as it is.
  uint16_t c = ChecksumFold(ChecksumAdd(packet.subspan(csum_start), 0));
  Put16(packet.data() + csum_start + csum_offset, static_cast<uint16_t>(~c));
  return true;
}

bool TcpSegmenter::Start(std::span<const uint8_t> packet, uint16_t gso_size, bool v6) {
  count_ = next_ = 0;
  if (gso_size == 0) return false;
  size_t ip_len;
  if (v6) {
    if (packet.size() < 40 || (packet[0] >> 4) != 6 || packet[6] != 6 /* TCP */) return false;
    ip_len = 40;
  } else {
    if (packet.size() < 20 || (packet[0] >> 4) != 4 || packet[9] != 6) return false;
    ip_len = size_t{packet[0] & 0x0Fu} * 4;
    if (ip_len < 20) return false;
  }
  if (packet.size() < ip_len + 20) return false;
  size_t tcp_len = static_cast<size_t>(packet[ip_len + 12] >> 4) * 4;
  if (tcp_len < 20 || packet.size() < ip_len + tcp_len) return false;
  pkt_ = packet;
  v6_ = v6;
  ip_len_ = ip_len;
  hdr_len_ = ip_len + tcp_len;
  mss_ = gso_size;
  size_t payload = packet.size() - hdr_len_;
  count_ = payload == 0 ? 1 : (payload + mss_ - 1) / mss_;
  return true;
}

size_t TcpSegmenter::Next(std::span<uint8_t> out) {
  if (!Pending()) return 0;
  size_t i = next_++;
  size_t from = hdr_len_ + i * mss_;
  size_t seg = std::min(mss_, pkt_.size() - from);
  size_t total = hdr_len_ + seg;
  if (out.size() < total) {
    next_ = count_;
    return 0;
  }
  uint8_t* o = out.data();
  std::memcpy(o, pkt_.data(), hdr_len_);
  std::memcpy(o + hdr_len_, pkt_.data() + from, seg);
  uint8_t* tcp = o + ip_len_;
  bool last = next_ == count_;
  uint64_t pseudo;
  if (v6_) {
    Put16(o + 4, static_cast<uint16_t>(total - 40));
    pseudo = ChecksumAdd(std::span<const uint8_t>(o + 8, 32), 0);
  } else {
    Put16(o + 2, static_cast<uint16_t>(total));
    Put16(o + 4, static_cast<uint16_t>(Get16(pkt_.data() + 4) + i));  // IPv4 id
    Put16(o + 10, 0);
    Put16(o + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({o, ip_len_}, 0))));
    pseudo = ChecksumAdd(std::span<const uint8_t>(o + 12, 8), 0);
  }
  pseudo += 6 + (total - ip_len_);  // protocol and TCP length
  uint32_t seq =
      (uint32_t{tcp[4]} << 24) | (uint32_t{tcp[5]} << 16) | (uint32_t{tcp[6]} << 8) | tcp[7];
  seq += static_cast<uint32_t>(i * mss_);
  tcp[4] = uint8_t(seq >> 24);
  tcp[5] = uint8_t(seq >> 16);
  tcp[6] = uint8_t(seq >> 8);
  tcp[7] = uint8_t(seq);
  // FIN and PSH belong to the last segment only, CWR to the first only.
  if (!last) tcp[13] &= static_cast<uint8_t>(~0x09);
  if (i != 0) tcp[13] &= static_cast<uint8_t>(~0x80);
  Put16(tcp + 16, 0);
  uint16_t c = ChecksumFold(ChecksumAdd({tcp, total - ip_len_}, pseudo));
  Put16(tcp + 16, static_cast<uint16_t>(~c));
  return total;
}

namespace {

// The parts of a TCP/IPv4 packet that decide whether it may join a run.
struct Tcp4 {
  size_t hdr_len = 0;  // IPv4 + TCP headers
  size_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

constexpr uint8_t kTcpAck = 0x10, kTcpPsh = 0x08;

// A plain data segment: IPv4 without options or fragmentation, TCP with ACK (and maybe PSH)
// only, some payload, and lengths that agree with the buffer.
bool ParseTcp4(std::span<const uint8_t> p, Tcp4& t) {
  if (p.size() < 40 || p[0] != 0x45 || p[9] != 6) return false;
  if ((Get16(p.data() + 6) & 0x3FFF) != 0) return false;  // MF or a fragment offset
  if (Get16(p.data() + 2) != p.size()) return false;
  const uint8_t* tcp = p.data() + 20;
  size_t tcp_len = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (tcp_len < 20 || 20 + tcp_len >= p.size()) return false;
  if ((tcp[13] & ~(kTcpAck | kTcpPsh)) != 0 || (tcp[13] & kTcpAck) == 0) return false;
  t.hdr_len = 20 + tcp_len;
  t.payload = p.size() - t.hdr_len;
  t.seq = (uint32_t{tcp[4]} << 24) | (uint32_t{tcp[5]} << 16) | (uint32_t{tcp[6]} << 8) | tcp[7];
  t.flags = tcp[13];
  return true;
}

}  // namespace

size_t CoalesceTcp4(std::span<const std::span<uint8_t>> bufs, size_t offset, std::span<uint8_t> out,
                    size_t& out_len, VnetHdr& hdr) {
  // The kernel takes at most this many segments in one offloaded packet.
  constexpr size_t kMaxRun = 64;
  if (bufs.size() < 2 || bufs[0].size() < offset) return 0;
  std::span<const uint8_t> first = bufs[0].subspan(offset);
  Tcp4 f;
  if (!ParseTcp4(first, f) || (f.flags & kTcpPsh) != 0) return 0;
  const size_t mss = f.payload;
  size_t total = first.size();
  uint32_t next_seq = f.seq + static_cast<uint32_t>(mss);
  size_t k = 1;
  bool psh = false;
  for (; k < bufs.size() && k < kMaxRun; ++k) {
    if (bufs[k].size() < offset) break;
    std::span<const uint8_t> q = bufs[k].subspan(offset);
    Tcp4 t;
    if (!ParseTcp4(q, t) || t.hdr_len != f.hdr_len || t.seq != next_seq || t.payload > mss ||
        total + t.payload > std::min<size_t>(out.size(), 65535)) {
      break;
    }
    // Same TOS, TTL, DF, addresses; same ports, acknowledgement, window and options.
    const uint8_t* a = first.data();
    const uint8_t* b = q.data();
    if (a[1] != b[1] || a[8] != b[8] || (a[6] & 0x40) != (b[6] & 0x40) ||
        std::memcmp(a + 12, b + 12, 8) != 0 || std::memcmp(a + 20, b + 20, 4) != 0 ||
        std::memcmp(a + 28, b + 28, 4) != 0 || std::memcmp(a + 34, b + 34, 2) != 0 ||
        std::memcmp(a + 40, b + 40, f.hdr_len - 40) != 0) {
      break;
    }
    total += t.payload;
    next_seq += static_cast<uint32_t>(t.payload);
    psh = (t.flags & kTcpPsh) != 0;
    if (t.payload < mss || psh) {
      ++k;
      break;  // a short or pushed segment ends the run
    }
  }
  if (k < 2) return 0;

  uint8_t* o = out.data();
  std::memcpy(o, first.data(), f.hdr_len);
  size_t at = f.hdr_len;
  for (size_t i = 0; i < k; ++i) {
    std::span<const uint8_t> q = bufs[i].subspan(offset);
    std::memcpy(o + at, q.data() + f.hdr_len, q.size() - f.hdr_len);
    at += q.size() - f.hdr_len;
  }
  Put16(o + 2, static_cast<uint16_t>(at));
  Put16(o + 10, 0);
  Put16(o + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({o, 20}, 0))));
  if (psh) o[20 + 13] |= kTcpPsh;
  // A partial checksum, as offloaded packets carry it: the pseudo-header sum, not inverted.
  uint64_t pseudo = ChecksumAdd({o + 12, 8}, 0) + 6 + (at - 20);
  Put16(o + 20 + 16, ChecksumFold(pseudo));
  hdr = VnetHdr{kNeedsCsum, kGsoTcp4, static_cast<uint16_t>(f.hdr_len), static_cast<uint16_t>(mss),
                20,         16};
  out_len = at;
  return k;
}

}  // namespace tun_linux_internal

using tun_linux_internal::VnetHdr;

Result<std::unique_ptr<LinuxTun>> LinuxTun::Create(std::string_view name, int mtu,
                                                   Options options) {
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('\0') != name.npos ||
      name.find('/') != name.npos) {
    return Fail("create tun " + Quote(name) + ": interface names have 1 to 15 bytes");
  }
  if (mtu < 68 || mtu > 65535) {
    return Fail("create tun " + Quote(name) + ": MTU " + std::to_string(mtu) + " out of range");
  }
  std::string want(name);
  Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) return Fail(ErrnoError("open /dev/net/tun", errno));
  ifreq ifr = IfReq(want);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (options.offload ? IFF_VNET_HDR : 0);
  if (::ioctl(fd.Get(), TUNSETIFF, &ifr) != 0) {
    return Fail(ErrnoError("create tun " + Quote(name), errno));
  }
  std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  if (options.offload) {
    int hdr = static_cast<int>(kVnetLen);
    if (::ioctl(fd.Get(), TUNSETVNETHDRSZ, &hdr) != 0) {
      return Fail(ErrnoError("set virtio header size of " + actual, errno));
    }
    // Without these the interface still works, with the header and no offload.
    ::ioctl(fd.Get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
  }

  ifreq m = IfReq(actual);
  m.ifr_mtu = mtu;
  if (auto r = IfIoctl(SIOCSIFMTU, m, "set MTU of"); !r) return Fail(r.error());
  ifreq f = IfReq(actual);
  if (auto r = IfIoctl(SIOCGIFFLAGS, f, "get flags of"); !r) return Fail(r.error());
  f.ifr_flags |= IFF_UP;
  if (auto r = IfIoctl(SIOCSIFFLAGS, f, "bring up"); !r) return Fail(r.error());

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.Get() < 0) return Fail(ErrnoError("eventfd", errno));
  return std::unique_ptr<LinuxTun>(
      new LinuxTun(fd.Release(), wake.Release(), actual, options.offload));
}

LinuxTun::LinuxTun(int fd, int wake_fd, std::string name, bool vnet)
    : fd_(fd), wake_fd_(wake_fd), name_(std::move(name)), vnet_(vnet) {
  // Uninitialised: pages are taken only as offloaded packets reach them.
  if (vnet_) gso_buf_ = std::make_unique_for_overwrite<uint8_t[]>(kGsoMax);
  events_.push_back(TunEvent::kUp);
}

LinuxTun::~LinuxTun() { (void)Close(); }

bool LinuxTun::Enter() {
  users_.fetch_add(1);
  if (closed_.load()) {
    Leave();
    return false;
  }
  return true;
}

void LinuxTun::Leave() {
  // Both sides use sequentially consistent operations: either Close sees this call counted,
  // or this call sees closed_ and wakes Close.
  if (users_.fetch_sub(1) == 1 && closed_.load()) users_.notify_all();
}

Result<size_t> LinuxTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) {
  if (!Enter()) return Fail(ErrClosed());
  Result<size_t> out = ReadLocked(bufs, sizes, offset);
  Leave();
  return out;
}

size_t LinuxTun::EmitPending(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                             size_t offset, size_t got, size_t want) {
  while (got < want && pending_.Pending()) {
    std::span<uint8_t> b = bufs[got];
    if (b.size() <= offset) break;
    size_t n = pending_.Next(b.subspan(offset));
    if (n > 0) sizes[got++] = n;
  }
  return got;
}

Result<size_t> LinuxTun::ReadLocked(std::span<const std::span<uint8_t>> bufs,
                                    std::span<size_t> sizes, size_t offset) {
  size_t want = std::min({bufs.size(), sizes.size(), kBatchSize});
  if (want == 0) return size_t{0};
  for (size_t i = 0; i < want; ++i) {
    if (bufs[i].size() <= offset) return Fail("read tun: buffer has no room after the offset");
  }
  size_t got = EmitPending(bufs, sizes, offset, 0, want);
  while (got < want) {
    std::span<uint8_t> b = bufs[got].subspan(offset);
    VnetHdr hdr;
    ssize_t n;
    if (vnet_) {
      // The first kDirectRead bytes land in the engine's buffer and the rest in gso_buf_: a
      // plain packet is made whole in the engine's buffer (usually it already is), an
      // offloaded one in gso_buf_, where it is cut into segments.
      size_t spill_at = std::min(b.size(), kDirectRead);
      iovec iov[3] = {
          {&hdr, kVnetLen}, {b.data(), spill_at}, {gso_buf_.get() + spill_at, kGsoMax - spill_at}};
      n = ::readv(fd_, iov, 3);
      if (n >= static_cast<ssize_t>(kVnetLen)) {
        size_t len = static_cast<size_t>(n) - kVnetLen;
        uint8_t type = hdr.gso_type & static_cast<uint8_t>(~tun_linux_internal::kGsoEcn);
        if (type == tun_linux_internal::kGsoNone && len <= b.size()) {
          if (len > spill_at)
            std::memcpy(b.data() + spill_at, gso_buf_.get() + spill_at, len - spill_at);
          if ((hdr.flags & tun_linux_internal::kNeedsCsum) != 0 &&
              !tun_linux_internal::CompleteChecksum(b.first(len), hdr.csum_start,
                                                    hdr.csum_offset)) {
            continue;
          }
          if (!WasCut(b.first(len))) sizes[got++] = len;
        } else if (type == tun_linux_internal::kGsoTcp4 || type == tun_linux_internal::kGsoTcp6) {
          std::memcpy(gso_buf_.get(), b.data(), std::min(spill_at, len));
          std::span<const uint8_t> whole(gso_buf_.get(), std::min(len, kGsoMax));
          if (pending_.Start(whole, hdr.gso_size, type == tun_linux_internal::kGsoTcp6)) {
            offloaded_.fetch_add(1, std::memory_order_relaxed);
            got = EmitPending(bufs, sizes, offset, got, want);
          }
        }
        // Anything else (an offload we did not announce, a packet too long for the buffer)
        // is dropped.
        continue;
      }
      if (n >= 0) continue;  // shorter than its header: not a packet
    } else {
      n = ::read(fd_, b.data(), b.size());
      if (n > 0) {
        if (!WasCut(b.first(static_cast<size_t>(n)))) sizes[got++] = static_cast<size_t>(n);
        continue;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Fail(ErrnoError("read tun " + name_, errno));
    if (got > 0) break;  // the queue is drained; hand over what we have
    pollfd pfd[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(pfd, 2, -1) < 0 && errno != EINTR) {
      return Fail(ErrnoError("poll tun " + name_, errno));
    }
    if (closed_.load()) return Fail(ErrClosed());
  }
  return got;
}

// Every packet the engine writes was authenticated by the peer's AEAD on the way in, so the
// kernel need not verify its checksums again.
constexpr VnetHdr kWriteHdr{
    tun_linux_internal::kDataValid, tun_linux_internal::kGsoNone, 0, 0, 0, 0};

Result<size_t> LinuxTun::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  if (!Enter()) return Fail(ErrClosed());
  // Joined runs are built here; several threads may write at once.
  thread_local std::vector<uint8_t> joined;
  size_t done = 0;
  Result<size_t> out = size_t{0};
  while (done < bufs.size()) {
    std::span<uint8_t> b = bufs[done];
    if (b.size() < offset) {
      out = Fail("write tun: buffer shorter than the offset");
      break;
    }
    VnetHdr hdr = kWriteHdr;
    std::span<const uint8_t> pkt = b.subspan(offset);
    size_t count = 1;
    if (vnet_ && bufs.size() - done >= 2) {
      if (joined.size() < 65536) joined.resize(65536);
      size_t len = 0;
      size_t k = tun_linux_internal::CoalesceTcp4(bufs.subspan(done), offset, joined, len, hdr);
      if (k >= 2) {
        count = k;
        pkt = std::span<const uint8_t>(joined.data(), len);
        coalesced_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    ssize_t n;
    do {
      if (vnet_) {
        iovec iov[2] = {{&hdr, kVnetLen}, {const_cast<uint8_t*>(pkt.data()), pkt.size()}};
        n = ::writev(fd_, iov, 2);
      } else {
        n = ::write(fd_, pkt.data(), pkt.size());
      }
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      out = Fail(ErrnoError("write tun " + name_, errno));
      break;
    }
    done += count;
  }
  Leave();
  if (!out) return out;
  return done;
}

Result<int> LinuxTun::MTU() {
  if (closed_.load()) return Fail(ErrClosed());
  ifreq ifr = IfReq(name_);
  if (auto r = IfIoctl(SIOCGIFMTU, ifr, "get MTU of"); !r) return Fail(r.error());
  return ifr.ifr_mtu;
}

Result<std::string> LinuxTun::Name() {
  if (closed_.load()) return Fail(ErrClosed());
  return name_;
}

std::optional<TunEvent> LinuxTun::NextEvent() {
  std::unique_lock lock(mu_);
  events_cv_.wait(lock, [&] { return released_ || !events_.empty(); });
  if (released_) return std::nullopt;
  TunEvent e = events_.front();
  events_.pop_front();
  return e;
}

Result<void> LinuxTun::Close() {
  if (closed_.exchange(true)) {
    // Another Close is finishing; like it, return once the descriptors are gone.
    std::unique_lock lock(mu_);
    events_cv_.wait(lock, [&] { return released_; });
    return Ok();
  }
  uint64_t one = 1;
  // The eventfd stays readable from now on, so every poll in Read returns.
  (void)!::write(wake_fd_, &one, sizeof one);
  for (int u = users_.load(); u != 0; u = users_.load()) users_.wait(u);
  ::close(fd_);
  ::close(wake_fd_);
  {
    std::lock_guard lock(mu_);
    released_ = true;
    events_.clear();
  }
  events_cv_.notify_all();
  return Ok();
}

}  // namespace qv::wg
