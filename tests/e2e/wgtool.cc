// quorvane-wgtool: our WireGuard engine over the plain UDP bind and a Linux TUN interface, for
// the interoperability test and the throughput benchmark. Not shipped.
//
//   quorvane-wgtool --tun NAME --config FILE [--mtu N] [--dump FILE] [--verbose]
//                   [--no-offload]
//
// Creates the TUN interface NAME (MTU 1420 unless given), applies the engine configuration
// text in FILE (the engine's set format), brings the engine up and prints "ready". Then serves
// until SIGTERM or SIGINT. On SIGUSR1 it writes the engine's get output, without the private
// and preshared keys, to the dump file (replaced whole, so a reader never sees half of it), or
// to standard output when no dump file was given.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wg/device.h"
#include "wg/testing/udp_bind.h"
#include "wg/tun_linux.h"

namespace {

constexpr const char* kUsage =
    "usage: quorvane-wgtool --tun NAME --config FILE [--mtu N] [--dump FILE] [--verbose]\n"
    "                       [--no-offload]\n";

struct Args {
  std::string tun;
  std::string config;
  std::string dump;
  int mtu = 1420;
  bool verbose = false;
  bool offload = true;  // TCP segmentation and checksum offload on the TUN interface
};

bool ParseArgs(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    std::string_view k = argv[i];
    if (k == "--verbose") {
      a.verbose = true;
      continue;
    }
    if (k == "--no-offload") {
      a.offload = false;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (k == "--tun") {
      a.tun = v;
    } else if (k == "--config") {
      a.config = v;
    } else if (k == "--dump") {
      a.dump = v;
    } else if (k == "--mtu") {
      char* end = nullptr;
      long m = std::strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || m < 68 || m > 65535) return false;
      a.mtu = static_cast<int>(m);
    } else {
      return false;
    }
  }
  return !a.tun.empty() && !a.config.empty();
}

// The get output without secret lines.
std::string PublicDump(const std::string& get) {
  std::istringstream in(get);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.starts_with("private_key=") || line.starts_with("preshared_key=")) continue;
    out += line;
    out += '\n';
  }
  return out;
}

qv::Result<void> WriteDump(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return qv::Fail(qv::ErrnoError("create " + tmp, errno));
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    ::close(fd);
    return qv::Fail(qv::ErrnoError("create " + tmp, errno));
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) return qv::Fail("write " + tmp + ": short write");
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return qv::Fail(qv::ErrnoError("rename " + tmp, errno));
  }
  return qv::Ok();
}

int Fatal(const std::string& what) {
  std::fprintf(stderr, "quorvane-wgtool: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, args)) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Signals are taken by sigwait below; every thread the engine starts inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&sigs, s);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  std::ifstream in(args.config);
  if (!in) return Fatal("read " + args.config + ": " + std::strerror(errno));
  std::stringstream config;
  config << in.rdbuf();

  auto tun = qv::wg::LinuxTun::Create(args.tun, args.mtu, {.offload = args.offload});
  if (!tun) return Fatal(tun.error().Text());
  auto dev = qv::wg::Device::Create(std::shared_ptr<qv::wg::TunDevice>(std::move(*tun)),
                                    std::make_shared<qv::wg::UdpBind>(),
                                    qv::wg::DeviceLogger::Stdout(args.verbose));
  if (auto r = dev->IpcSet(config.str()); !r) {
    dev->Close();
    return Fatal("set configuration: " + r.error().Text());
  }
  if (auto r = dev->Up(); !r) {
    dev->Close();
    return Fatal("up: " + r.error().Text());
  }
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig != SIGUSR1) break;
    std::string text = PublicDump(dev->IpcGet());
    if (args.dump.empty()) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    } else if (auto r = WriteDump(args.dump, text); !r) {
      std::fprintf(stderr, "quorvane-wgtool: dump: %s\n", r.error().c_str());
    }
  }
  dev->Close();
  return 0;
}
