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

#include "wg/checksum.h"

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

// The virtio-net header that precedes every packet with IFF_VNET_HDR (host byte order).
struct VnetHdr {
  uint8_t flags = 0;     // kNeedsCsum, kDataValid
  uint8_t gso_type = 0;  // kGsoNone, kGsoTcp4, kGsoTcp6; kGsoEcn may be or-ed in
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;  // payload bytes per segment
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};
static_assert(sizeof(VnetHdr) == 10);
constexpr uint8_t kNeedsCsum = 1, kDataValid = 2;
constexpr uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4, kGsoEcn = 0x80;

constexpr size_t kVnetLen = sizeof(VnetHdr);
// Room for the largest offloaded packet the kernel hands over.
constexpr size_t kGsoMax = 65536 + 256;
// How much of a packet read with offload lands in the engine's buffer; the rest goes to
// gso_buf_. Enough for any packet of a usual tunnel MTU, so those need no copy, while an
// offloaded packet touches no more than this of the engine's buffer and has no more than this
// to copy into gso_buf_.
constexpr size_t kDirectRead = 2048;

}  // namespace

Result<std::unique_ptr<LinuxTun>> LinuxTun::Create(std::string_view name, int mtu,
                                                   LinuxTunOptions options) {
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
        uint8_t type = hdr.gso_type & static_cast<uint8_t>(~kGsoEcn);
        if (type == kGsoNone && len <= b.size()) {
          if (len > spill_at)
            std::memcpy(b.data() + spill_at, gso_buf_.get() + spill_at, len - spill_at);
          if ((hdr.flags & kNeedsCsum) != 0 &&
              !CompleteChecksum(b.first(len), hdr.csum_start, hdr.csum_offset)) {
            continue;
          }
          if (!WasCut(b.first(len))) sizes[got++] = len;
        } else if (type == kGsoTcp4 || type == kGsoTcp6) {
          std::memcpy(gso_buf_.get(), b.data(), std::min(spill_at, len));
          std::span<const uint8_t> whole(gso_buf_.get(), std::min(len, kGsoMax));
          if (pending_.Start(whole, hdr.gso_size, type == kGsoTcp6)) {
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
constexpr VnetHdr kWriteHdr{kDataValid, kGsoNone, 0, 0, 0, 0};

Result<size_t> LinuxTun::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  if (!Enter()) return Fail(ErrClosed());
  // A joined run goes out gathered: the offload header, the run's header, then each packet's
  // payload where it lies, so the kernel's one copy is the only one.
  constexpr size_t kMaxIov = 2 + kMaxTcp4Run;
  uint8_t joined_header[kMaxTcp4Header];
  iovec iov[kMaxIov];
  size_t done = 0;
  Result<size_t> out = size_t{0};
  while (done < bufs.size()) {
    std::span<uint8_t> b = bufs[done];
    if (b.size() < offset) {
      out = Fail("write tun: buffer shorter than the offset");
      break;
    }
    VnetHdr hdr = kWriteHdr;
    iov[0] = {&hdr, kVnetLen};
    iov[1] = {b.data() + offset, b.size() - offset};
    size_t iovs = 2;
    size_t count = 1;
    if (vnet_ && bufs.size() - done >= 2) {
      CoalescedTcp4 run;
      size_t k = CoalesceTcp4(bufs.subspan(done, std::min(bufs.size() - done, kMaxIov - 2)), offset,
                              joined_header, run);
      if (k >= 2) {
        count = k;
        hdr = VnetHdr{.flags = kNeedsCsum,
                      .gso_type = kGsoTcp4,
                      .hdr_len = run.hdr_len,
                      .gso_size = run.gso_size,
                      .csum_start = run.csum_start,
                      .csum_offset = run.csum_offset};
        iov[1] = {joined_header, run.hdr_len};
        for (size_t i = 0; i < k; ++i) {
          std::span<uint8_t> seg = bufs[done + i];
          iov[2 + i] = {seg.data() + offset + run.hdr_len, seg.size() - offset - run.hdr_len};
        }
        iovs = 2 + k;
        coalesced_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    ssize_t n;
    do {
      if (vnet_) {
        n = ::writev(fd_, iov, static_cast<int>(iovs));
      } else {
        n = ::write(fd_, iov[1].iov_base, iov[1].iov_len);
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

Result<int> LinuxTun::Mtu() {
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
  MutexLock lock(mu_);
  while (!released_ && events_.empty()) lock.Wait(events_cv_);
  if (released_) return std::nullopt;
  TunEvent e = events_.front();
  events_.pop_front();
  return e;
}

Result<void> LinuxTun::Close() {
  if (closed_.exchange(true)) {
    // Another Close is finishing; like it, return once the descriptors are gone.
    MutexLock lock(mu_);
    while (!released_) lock.Wait(events_cv_);
    return Ok();
  }
  uint64_t one = 1;
  // The eventfd stays readable from now on, so every poll in Read returns.
  (void)!::write(wake_fd_, &one, sizeof one);
  for (int u = users_.load(); u != 0; u = users_.load()) users_.wait(u);
  ::close(fd_);
  ::close(wake_fd_);
  {
    MutexLock lock(mu_);
    released_ = true;
    events_.clear();
  }
  events_cv_.notify_all();
  return Ok();
}

}  // namespace qv::wg
