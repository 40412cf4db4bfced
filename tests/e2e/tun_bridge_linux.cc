// Joins a Linux kernel TUN to the Windows client's adapter when that client runs under Wine
// with our wintun.dll stand-in in bridged mode: every packet the kernel routes into the TUN
// goes to the stand-in as one UDP datagram, and every datagram from it is written into the TUN.
// The stand-in's address is learned from the datagrams it sends (an empty one announces it).
// For tests only; needs root (CAP_NET_ADMIN) and belongs in a network namespace of the test's.
//
//   quorvane-tun-bridge --listen 127.0.0.1:PORT [--name QuorVane] [--mtu 1420]
//                       [--address 10.7.0.2/32]... [--route 10.7.0.0/24]...
//                       [--control 127.0.0.1:PORT]
//
// Prints "listening on 127.0.0.1:PORT" once the TUN is up and configured (PORT 0 lets the
// system choose), and runs until SIGTERM or SIGINT, which remove the TUN. Nothing is queued:
// a packet that arrives before the far side is known is dropped.
//
// With --control, the address and route the Windows client asks netsh for arrive later, from
// the netsh.exe stand-in: each datagram on that port is one line, "address a.b.c.d/len" or
// "route a.b.c.d/len", applied to the TUN as it comes and answered on standard output with
// "applied address ..." or "applied route ..." (anything else is reported on standard error
// and ignored).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/ipv4.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/udp.h"
#include "wg/tun_linux.h"

namespace qv {
namespace {

struct Options {
  std::string name = "QuorVane";
  int mtu = 1420;
  std::optional<Ipv4AddrPort> listen;
  std::optional<Ipv4AddrPort> control;
  std::vector<Ipv4Prefix> addresses;
  std::vector<Ipv4Prefix> routes;
};

constexpr size_t kMaxPacket = 65535;
// Packets taken per TUN read.
constexpr size_t kBatch = 16;

const char* IpCommand() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "/usr/sbin/ip";
}

Result<Options> ParseArgs(std::span<char*> args) {
  Options o;
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string flag = args[i];
    if (i + 1 >= args.size()) return Fail(flag + " needs a value");
    const std::string value = args[i + 1];
    if (flag == "--name") {
      o.name = value;
    } else if (flag == "--mtu") {
      o.mtu = std::atoi(value.c_str());
    } else if (flag == "--listen" || flag == "--control") {
      auto a = Ipv4AddrPort::Parse(value);
      // This helper talks to the stand-ins on the same machine, never to anything beyond it.
      if (!a || !a->ip.IsLoopback()) {
        return Fail(flag + " " + Quote(value) + ": not a loopback address and port");
      }
      (flag == "--listen" ? o.listen : o.control) = a;
    } else if (flag == "--address" || flag == "--route") {
      auto p = Ipv4Prefix::Parse(value);
      if (!p) return Fail(flag + " " + Quote(value) + ": not an address with a prefix length");
      (flag == "--address" ? o.addresses : o.routes).push_back(*p);
    } else {
      return Fail("unknown argument " + Quote(flag));
    }
  }
  if (!o.listen) return Fail("--listen is required");
  return o;
}

// Each text reaches `ip` as an argument of its own, and only once it has parsed.
Result<void> RunIp(const std::vector<std::string>& args) {
  ProcessResult r = RunProcess(IpCommand(), args);
  if (r.error) {
    std::string line = "ip";
    for (const std::string& a : args) line += " " + a;
    return Fail(line + ": " + r.error->Text() + ": " + std::string(TrimSpace(r.output)));
  }
  return Ok();
}

Result<void> AddAddress(const std::string& dev, const Ipv4Prefix& a) {
  return RunIp({"address", "add", a.ToString(), "dev", dev});
}

Result<void> AddRoute(const std::string& dev, const Ipv4Prefix& p) {
  const uint32_t mask = p.bits == 0 ? 0 : ~uint32_t{0} << (32 - p.bits);
  const Ipv4Prefix net{Ipv4::FromU32(p.addr.ToU32() & mask), p.bits};
  return RunIp({"route", "add", net.ToString(), "dev", dev});
}

Result<void> Configure(const Options& o) {
  for (const Ipv4Prefix& a : o.addresses) {
    if (auto r = AddAddress(o.name, a); !r) return r;
  }
  for (const Ipv4Prefix& p : o.routes) {
    if (auto r = AddRoute(o.name, p); !r) return r;
  }
  return Ok();
}

// Applies the netsh stand-in's lines until the socket closes.
void ApplyControl(UdpSocket& sock, const std::string& dev) {
  std::vector<uint8_t> buf(512);
  for (;;) {
    Ipv4AddrPort from;
    auto n = sock.RecvFrom(buf, from);
    if (!n) {
      if (Is(n.error(), ErrClosed())) return;
      continue;
    }
    const std::string line(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    const size_t space = line.find(' ');
    const std::string what = line.substr(0, space);
    auto prefix =
        space == std::string::npos ? std::nullopt : Ipv4Prefix::Parse(line.substr(space + 1));
    Result<void> r = Fail("not an address or route line: " + Quote(line));
    if (prefix && what == "address") r = AddAddress(dev, *prefix);
    if (prefix && what == "route") r = AddRoute(dev, *prefix);
    if (r) {
      std::printf("applied %s %s\n", what.c_str(), prefix->ToString().c_str());
      std::fflush(stdout);
    } else {
      std::fprintf(stderr, "quorvane-tun-bridge: control: %s\n", r.error().c_str());
    }
  }
}

// The far side's address, learned from whatever it sends last.
class Peer {
 public:
  void Set(const Ipv4AddrPort& a) {
    std::lock_guard lock(mu_);
    addr_ = a;
  }
  std::optional<Ipv4AddrPort> Get() const {
    std::lock_guard lock(mu_);
    return addr_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Ipv4AddrPort> addr_;  // guarded by mu_
};

void UdpToTun(UdpSocket& sock, wg::TunDevice& tun, Peer& peer) {
  std::vector<uint8_t> buf(kMaxPacket);
  for (;;) {
    Ipv4AddrPort from;
    auto n = sock.RecvFrom(buf, from);
    if (!n) {
      if (Is(n.error(), ErrClosed())) return;
      continue;
    }
    peer.Set(from);
    if (*n == 0) continue;  // an announcement, not a packet
    const std::span<uint8_t> one[1] = {std::span(buf).first(*n)};
    // The kernel refuses what is not an IP packet; that is the sender's loss alone.
    if (auto w = tun.Write(one, 0); !w && Is(w.error(), ErrClosed())) return;
  }
}

void TunToUdp(wg::TunDevice& tun, UdpSocket& sock, const Peer& peer) {
  std::vector<std::vector<uint8_t>> store(kBatch, std::vector<uint8_t>(kMaxPacket));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(kBatch);
  for (;;) {
    auto n = tun.Read(bufs, sizes, 0);
    if (!n) {
      if (Is(n.error(), ErrClosed())) return;
      continue;
    }
    auto to = peer.Get();
    if (!to) continue;
    for (size_t i = 0; i < *n; ++i) {
      if (auto s = sock.SendTo(std::span(store[i]).first(sizes[i]), *to);
          !s && Is(s.error(), ErrClosed())) {
        return;
      }
    }
  }
}

int Run(int argc, char** argv) {
  auto opts = ParseArgs(std::span(argv + 1, static_cast<size_t>(argc - 1)));
  if (!opts) {
    std::fprintf(stderr, "quorvane-tun-bridge: %s\n", opts.error().c_str());
    return 2;
  }
  // Taken by sigwait below; blocked before any thread starts, so only that call sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Plain packets: the far side takes one packet per datagram, never an offloaded burst.
  auto tun = wg::LinuxTun::Create(opts->name, opts->mtu, {.offload = false});
  if (!tun) {
    std::fprintf(stderr, "quorvane-tun-bridge: %s\n", tun.error().c_str());
    return 1;
  }
  if (auto r = Configure(*opts); !r) {
    std::fprintf(stderr, "quorvane-tun-bridge: %s\n", r.error().c_str());
    return 1;
  }
  auto sock = UdpSocket::Open(*opts->listen);
  if (!sock) {
    std::fprintf(stderr, "quorvane-tun-bridge: listen: %s\n", sock.error().c_str());
    return 1;
  }
  auto local = (*sock)->LocalAddr();
  if (!local) {
    std::fprintf(stderr, "quorvane-tun-bridge: %s\n", local.error().c_str());
    return 1;
  }
  std::shared_ptr<UdpSocket> control;
  if (opts->control) {
    auto c = UdpSocket::Open(*opts->control);
    if (!c) {
      std::fprintf(stderr, "quorvane-tun-bridge: control: %s\n", c.error().c_str());
      return 1;
    }
    control = std::move(*c);
  }
  std::printf("listening on %s\n", local->ToString().c_str());
  std::fflush(stdout);

  Peer peer;
  std::thread in(UdpToTun, std::ref(**sock), std::ref(**tun), std::ref(peer));
  std::thread out(TunToUdp, std::ref(**tun), std::ref(**sock), std::cref(peer));
  std::thread apply;
  if (control) apply = std::thread(ApplyControl, std::ref(*control), std::cref(opts->name));
  int sig = 0;
  sigwait(&stop, &sig);
  (void)(*tun)->Close();
  (void)(*sock)->Close();
  if (control) (void)control->Close();
  in.join();
  out.join();
  if (apply.joinable()) apply.join();
  return 0;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) { return qv::Run(argc, argv); }
