// Relay throughput on loopback: how many data frames per second the relay passes on, with the
// relay serving on its own thread(s). One sender blasts kTypeData frames from node A to node B
// through the relay for a fixed time; a receiver counts what arrives. The sender sends as a
// node's bind does, runs of equal-sized frames as one segmented send (UdpSender), and the
// receiver takes batches with recvmmsg, so that as little of the machine as possible goes to
// them.
//
//   relay_bench [--seconds N] [--size BYTES] [--threads N] [--rate FPS] [--receiver gro|plain]
//
// --rate caps the sender (0: as fast as it can); a capped run shows whether the relay keeps up
// with a given load without loss. --receiver: plain (the default) takes one datagram per frame;
// gro receives as a node's bind does, coalesced runs whole where the kernel coalesces. On
// loopback the receiving socket's work happens on the sending thread, so with a plain receiver
// the kernel splits every segmented send the relay makes on the relay's own thread and clock,
// as software segmentation on a network card without it would; with gro nothing splits them.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/udp.h"
#include "base/udp_batch.h"
#include "devserver/relay.h"
#include "frame/frame.h"

namespace {

using namespace std::chrono_literals;
using qv::Ipv4;
using qv::Ipv4AddrPort;
using qv::UdpSocket;
using qv::frame::NodeId;

const NodeId kA = {0xa0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const NodeId kB = {0xb0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr int kBatch = 64;

class Directory final : public qv::devserver::NodeDirectory {
 public:
  std::optional<std::string> RelayToken(const NodeId& id) const override {
    if (id == kA) return "token-a";
    if (id == kB) return "token-b";
    return std::nullopt;
  }
};

std::shared_ptr<UdpSocket> OpenLoopback() {
  auto s = UdpSocket::Open(Ipv4AddrPort{Ipv4{{127, 0, 0, 1}}, 0});
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().c_str());
    std::exit(1);
  }
  (*s)->SetBufferSizes(4 << 20);
  return *s;
}

void Register(UdpSocket& s, const NodeId& id, const std::string& token, const Ipv4AddrPort& to) {
  auto wire = qv::frame::Encode(
      qv::frame::Frame{qv::frame::kTypeSession, id, NodeId{}, {token.begin(), token.end()}});
  (void)s.SendTo(wire, to);
}

// Nanoseconds the relay's serving threads spent on a CPU: every thread of the process but the
// ones listed, read from /proc (schedstat's first field).
std::vector<std::string> Tasks() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

uint64_t CpuNs(const std::vector<std::string>& tids) {
  uint64_t total = 0;
  for (const auto& t : tids) {
    std::ifstream f("/proc/self/task/" + t + "/schedstat");
    uint64_t ns = 0;
    f >> ns;
    total += ns;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  size_t size = 1420;
  int threads = 1;
  double rate = 0;
  bool gro_receiver = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (flag == "--size") {
      size = static_cast<size_t>(std::atol(argv[i + 1]));
    } else if (flag == "--threads") {
      threads = std::atoi(argv[i + 1]);
    } else if (flag == "--rate") {
      rate = std::atof(argv[i + 1]);
    } else if (flag == "--receiver") {
      gro_receiver = std::string(argv[i + 1]) == "gro";
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }

  Directory dir;
  auto relay = qv::devserver::Relay::Listen(Ipv4AddrPort{Ipv4{{127, 0, 0, 1}}, 0}, dir);
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().c_str());
    return 1;
  }
  auto& r = **relay;
  auto before = Tasks();
  if (auto ok = r.Run(threads); !ok) {
    std::fprintf(stderr, "run: %s\n", ok.error().c_str());
    return 1;
  }
  std::vector<std::string> relay_tids;
  for (const auto& t : Tasks()) {
    if (std::find(before.begin(), before.end(), t) == before.end()) relay_tids.push_back(t);
  }
  auto a = OpenLoopback();
  auto b = OpenLoopback();
  Register(*a, kA, "token-a", r.Addr());
  Register(*b, kB, "token-b", r.Addr());
  for (int i = 0; i < 100 && r.Stats().sessions < 2; ++i) std::this_thread::sleep_for(10ms);
  if (r.Stats().sessions < 2) {
    std::fprintf(stderr, "registration failed\n");
    return 1;
  }

  std::vector<uint8_t> wire = qv::frame::Encode(
      qv::frame::Frame{qv::frame::kTypeData, kA, kB, std::vector<uint8_t>(size, 0x5a)});

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread receiver([&] {
    if (gro_receiver) {
      // As a node's bind receives: coalesced runs whole, counted frame by frame.
      qv::UdpReceiver rx(b, kBatch);
      while (!stop.load(std::memory_order_relaxed)) {
        auto got = rx.Receive(100);
        if (!got) break;
        uint64_t n = 0;
        for (const auto& d : *got) {
          n += d.segment > 0 ? (d.data.size() + d.segment - 1) / d.segment : 1;
        }
        received.fetch_add(n, std::memory_order_relaxed);
      }
      return;
    }
    std::vector<std::vector<uint8_t>> bufs(kBatch, std::vector<uint8_t>(65535));
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int fd = static_cast<int>(b->NativeHandle());
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop.load(std::memory_order_relaxed)) {
      int n = recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
      if (n > 0) received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
  });

  uint64_t sent = 0;
  uint64_t cpu_start = CpuNs(relay_tids);
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
  {
    // The sender sends as a node's bind does: a burst of frames to one address goes through
    // UdpSender, which sends each run of equal-sized frames as one segmented send where the
    // kernel allows it (and one datagram per frame where it does not).
    qv::UdpSender out(*a);
    for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
      if (rate > 0) {
        double due = rate * std::chrono::duration<double>(now - start).count();
        if (static_cast<double>(sent) >= due) {
          std::this_thread::sleep_for(200us);
          continue;
        }
      }
      for (int i = 0; i < kBatch; ++i) out.Queue(wire, {}, r.Addr());
      if (out.Flush()) sent += kBatch;
    }
  }
  auto send_end = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);  // let the queues drain
  stop = true;
  receiver.join();
  auto st = r.Stats();
  uint64_t cpu = CpuNs(relay_tids) - cpu_start;
  r.Close();

  double secs = std::chrono::duration<double>(send_end - start).count();
  std::printf("relay threads %d, frame %zu bytes (payload %zu), %.2f s\n", threads, wire.size(),
              size, secs);
  std::printf("receiver: %s\n", gro_receiver ? "coalesced runs (UDP_GRO) where the kernel has them"
                                             : "one datagram per frame");
  std::printf("sender: %s\n", a->NoSegmentation()
                                  ? "one datagram per frame (kernel refused segmentation)"
                                  : "runs of frames as segmented sends");
  std::printf("sent      %10llu  %10.0f frames/s\n", static_cast<unsigned long long>(sent),
              static_cast<double>(sent) / secs);
  std::printf(
      "forwarded %10llu  %10.0f frames/s  %.2f Gbit/s of frames\n",
      static_cast<unsigned long long>(st.forwarded), static_cast<double>(st.forwarded) / secs,
      static_cast<double>(st.forwarded) * static_cast<double>(wire.size()) * 8 / secs / 1e9);
  std::printf("received  %10llu  %10.0f frames/s\n",
              static_cast<unsigned long long>(received.load()),
              static_cast<double>(received.load()) / secs);
  double per_frame =
      st.forwarded ? static_cast<double>(cpu) / static_cast<double>(st.forwarded) : 0;
  std::printf("relay CPU %.2f s, %.2f us per forwarded frame: %.0f frames/s per busy core\n",
              static_cast<double>(cpu) / 1e9, per_frame / 1e3,
              per_frame > 0 ? 1e9 / per_frame : 0.0);
  std::printf("lost before the relay %llu (%.1f%%)\n",
              static_cast<unsigned long long>(sent - std::min(sent, st.forwarded)),
              sent ? 100.0 * static_cast<double>(sent - std::min(sent, st.forwarded)) /
                         static_cast<double>(sent)
                   : 0.0);
  return 0;
}
