#include "wg/tun_linux.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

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
  if (s.get() < 0) return Fail(ErrnoError("socket", errno));
  if (::ioctl(s.get(), req, &ifr) != 0) {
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

}  // namespace

Result<std::unique_ptr<LinuxTun>> LinuxTun::Create(std::string_view name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('\0') != name.npos ||
      name.find('/') != name.npos) {
    return Fail("create tun " + Quote(name) + ": interface names have 1 to 15 bytes");
  }
  if (mtu < 68 || mtu > 65535) {
    return Fail("create tun " + Quote(name) + ": MTU " + std::to_string(mtu) + " out of range");
  }
  std::string want(name);
  Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Fail(ErrnoError("open /dev/net/tun", errno));
  ifreq ifr = IfReq(want);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
    return Fail(ErrnoError("create tun " + Quote(name), errno));
  }
  std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));

  ifreq m = IfReq(actual);
  m.ifr_mtu = mtu;
  if (auto r = IfIoctl(SIOCSIFMTU, m, "set MTU of"); !r) return Fail(r.error());
  ifreq f = IfReq(actual);
  if (auto r = IfIoctl(SIOCGIFFLAGS, f, "get flags of"); !r) return Fail(r.error());
  f.ifr_flags |= IFF_UP;
  if (auto r = IfIoctl(SIOCSIFFLAGS, f, "bring up"); !r) return Fail(r.error());

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return Fail(ErrnoError("eventfd", errno));
  return std::unique_ptr<LinuxTun>(new LinuxTun(fd.release(), wake.release(), actual));
}

LinuxTun::LinuxTun(int fd, int wake_fd, std::string name)
    : fd_(fd), wake_fd_(wake_fd), name_(std::move(name)) {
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
  size_t want = std::min({bufs.size(), sizes.size(), kBatchSize});
  if (want == 0) return size_t{0};
  if (!Enter()) return Fail(ErrClosed());
  size_t got = 0;
  Result<size_t> out = size_t{0};
  while (got < want) {
    std::span<uint8_t> b = bufs[got];
    if (b.size() <= offset) {
      out = Fail("read tun: buffer has no room after the offset");
      break;
    }
    ssize_t n = ::read(fd_, b.data() + offset, b.size() - offset);
    if (n > 0) {
      if (!WasCut(b.subspan(offset, static_cast<size_t>(n)))) sizes[got++] = static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      out = Fail(ErrnoError("read tun " + name_, errno));
      break;
    }
    if (got > 0) break;  // the queue is drained; hand over what we have
    pollfd pfd[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(pfd, 2, -1) < 0 && errno != EINTR) {
      out = Fail(ErrnoError("poll tun " + name_, errno));
      break;
    }
    if (closed_.load()) {
      out = Fail(ErrClosed());
      break;
    }
  }
  Leave();
  if (!out) return out;
  return got;
}

Result<size_t> LinuxTun::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  if (!Enter()) return Fail(ErrClosed());
  size_t done = 0;
  Result<size_t> out = size_t{0};
  for (const auto& b : bufs) {
    if (b.size() < offset) {
      out = Fail("write tun: buffer shorter than the offset");
      break;
    }
    ssize_t n;
    do {
      n = ::write(fd_, b.data() + offset, b.size() - offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      out = Fail(ErrnoError("write tun " + name_, errno));
      break;
    }
    ++done;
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
