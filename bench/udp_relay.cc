// The hub benchmark's minimal relay for a WireGuard pair: two UDP sockets, and what one receives
// from its node goes out of the other to the other node. It gives the pair the extra userspace
// hop our client's relay path takes, with the same batched receives and segmented sends (one
// copy each way), but no sessions, framing or directory, so client_mesh.sh can set the two
// relay paths side by side.
//
//   udp_relay LISTEN_A NODE_A LISTEN_B NODE_B     (each a.b.c.d:port)
//
// Datagrams LISTEN_A receives from NODE_A go out of LISTEN_B to NODE_B, and those LISTEN_B
// receives from NODE_B out of LISTEN_A to NODE_A; datagrams from any other sender are dropped.
// One thread per direction; runs until killed.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "base/ipv4.h"
#include "base/udp.h"
#include "base/udp_batch.h"

namespace {

using qv::Ipv4AddrPort;
using qv::UdpSocket;

constexpr size_t kBatch = 64;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "udp_relay: %s\n", what.c_str());
  std::exit(1);
}

Ipv4AddrPort ParseOrDie(const char* text) {
  auto ap = Ipv4AddrPort::Parse(text);
  if (!ap) Die(std::string("not an a.b.c.d:port endpoint: ") + text);
  return *ap;
}

std::shared_ptr<UdpSocket> OpenOrDie(const Ipv4AddrPort& local) {
  auto s = UdpSocket::Open(local);
  if (!s) Die("open " + local.ToString() + ": " + s.error().Text());
  (*s)->SetBufferSizes(4 << 20);
  return *s;
}

// Passes on what `in` receives from `node` to `to`, out of `out`.
void Forward(const std::shared_ptr<UdpSocket>& in, const Ipv4AddrPort& node, UdpSocket& out,
             const Ipv4AddrPort& to) {
  qv::UdpReceiver receiver(in, kBatch);
  for (;;) {
    auto batch = receiver.Receive();
    if (!batch) Die("receive: " + batch.error().Text());
    qv::UdpSender sender(out);
    for (const auto& d : *batch) {
      if (d.from != node) continue;
      d.ForEach([&](std::span<const uint8_t> one) { sender.Queue({}, one, to); });
    }
    // A refused send loses the rest of this batch, as a congested link would; the tunnel's
    // own traffic recovers from it.
    (void)sender.Flush();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) Die("usage: udp_relay LISTEN_A NODE_A LISTEN_B NODE_B");
  const Ipv4AddrPort listen_a = ParseOrDie(argv[1]);
  const Ipv4AddrPort node_a = ParseOrDie(argv[2]);
  const Ipv4AddrPort listen_b = ParseOrDie(argv[3]);
  const Ipv4AddrPort node_b = ParseOrDie(argv[4]);
  auto sock_a = OpenOrDie(listen_a);
  auto sock_b = OpenOrDie(listen_b);
  std::thread b_to_a([&] { Forward(sock_b, node_b, *sock_a, node_a); });
  Forward(sock_a, node_a, *sock_b, node_b);
  b_to_a.join();
  return 0;
}
