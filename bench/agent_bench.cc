// The agent at scale: what one synchronisation costs with 1,000 and 10,000 peers in the map,
// how long a status request takes while synchronisations run, and how much heap each peer
// costs the agent, the engine and the bind together after the first synchronisation.
//
// The coordinator is a fake that hands out a prepared map, so the figures leave out the HTTP
// exchange and its JSON decoding; the copy of the map it returns is timed on its own and
// reported. Everything else is the product's code: the Syncer, the applied set, the real
// engine (not brought up, so no handshakes run) and the real bind, opened on loopback so that
// probes are real datagrams.
//
//   build/linux/bench/agent_bench [iterations]
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/encoding.h"
#include "base/http_client.h"
#include "client/bind.h"
#include "client/control_file.h"
#include "client/control_server.h"
#include "client/sync.h"
#include "wg/device.h"
#include "wg/testing/memory_tun.h"

using namespace qv;
using namespace qv::client;
using namespace std::chrono_literals;

namespace {

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
// Heap bytes in use. Resident memory would hide what the second measurement in one process
// allocates, because the first one's freed pages are reused.
double HeapKiB() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1024;
}

// Hands out the prepared map; the copy stands in for decoding the coordinator's answer.
class MapApi final : public CoordinatorApi {
 public:
  Result<records::RegisterResponse> Register(const Context&, const std::string&, const std::string&,
                                             const std::string&) override {
    return Fail("not used");
  }
  Result<records::NetmapResponse> Netmap(const Context&, const std::string&,
                                         const std::string&) override {
    std::lock_guard lock(mu);
    return map;
  }
  Result<void> Endpoints(const Context&, const std::string&, const std::string&, const std::string&,
                         const std::vector<std::string>&) override {
    return Ok();
  }
  std::mutex mu;
  records::NetmapResponse map;
};

class DeviceConfig final : public PeerConfigurer {
 public:
  explicit DeviceConfig(wg::Device& d) : d_(d) {}
  Result<void> IpcSet(std::string_view text) override { return d_.IpcSet(text); }

 private:
  wg::Device& d_;
};

records::Peer MakePeer(int i, bool candidate) {
  records::Peer p;
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 16> id{};
  for (int k = 0; k < 4; ++k) key[k] = id[k] = static_cast<uint8_t>(i >> (8 * k));
  key[31] = 0x42;
  id[15] = 0x42;
  p.public_key = Base64Encode(key);
  p.node_id = HexEncode(id);
  p.hostname = "node-" + std::to_string(i);
  p.address = Ipv4::FromU32(0x0A400000u + 2 + static_cast<uint32_t>(i)).ToString();
  // A discard port on loopback: probes are real datagrams that nobody answers.
  if (candidate) p.public_endpoint = "127.0.0.1:9";
  return p;
}

struct Figures {
  double first_ms, unchanged_cpu_ms, unchanged_wall_ms, changed_cpu_ms, changed_wall_ms, copy_ms,
      kib_per_peer;
};

// One agent over the real engine (configured, never brought up) and the real bind, synchronising
// against MapApi, with a state folder of its own.
struct Rig {
  std::filesystem::path dir;
  Logger quiet{[](std::string_view) {}};
  frame::NodeId self{};
  std::shared_ptr<Bind> bind;
  std::unique_ptr<wg::Device> device;
  DeviceConfig engine;
  MapApi api;
  Syncer syncer;

  Rig(const std::string& name, uint8_t id)
      : dir(std::filesystem::temp_directory_path() / name),
        self{id},
        bind(std::make_shared<Bind>(self, "token", *Ipv4AddrPort::Parse("127.0.0.1:9"))),
        device(wg::Device::Create(std::make_shared<wg::MemoryTun>(), bind,
                                  wg::DeviceLogger::Silent())),
        engine(*device),
        syncer(api, engine, *bind, MakeSyncConfig(self, &quiet)) {
    std::filesystem::create_directories(dir);
    (void)device->IpcSet("private_key=" + std::string(63, '0') + std::to_string(id) + "\n");
  }
  ~Rig() {
    device->Close();
    std::filesystem::remove_all(dir);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  Result<void> Sync() { return syncer.Sync(Context::Background()); }

  // The status record as the agent serves it: the synchronised part, copied from the snapshot.
  Status CurrentStatus() const {
    Status s;
    s.running = true;
    SyncStatus latest = syncer.Latest();
    s.public_endpoint = latest.public_endpoint;
    if (latest.peers) s.peers = *latest.peers;
    return s;
  }

  static SyncConfig MakeSyncConfig(const frame::NodeId& self, Logger* log) {
    SyncConfig cfg;
    cfg.node_id = frame::FormatId(self);
    cfg.token = "token";
    cfg.mesh = *Ipv4Prefix::Parse("10.64.0.0/10");
    cfg.timing.observed_wait = 0ms;
    cfg.log = log;
    return cfg;
  }
};

Figures Measure(int n, bool candidates, int iterations) {
  Rig rig("qv-agent-bench-" + std::to_string(n), 1);
  (void)rig.bind->Open(0);
  auto& api = rig.api;

  for (int i = 0; i < n; ++i) api.map.peers.push_back(MakePeer(i, candidates));
  const double heap_before = HeapKiB();

  Figures f{};
  double t0 = WallSeconds();
  if (auto r = rig.Sync(); !r) {
    std::fprintf(stderr, "first sync: %s\n", r.error().c_str());
    std::exit(1);
  }
  f.first_ms = (WallSeconds() - t0) * 1e3;
  f.kib_per_peer = (HeapKiB() - heap_before) / n;

  auto timed = [&](bool change) {
    double cpu = 0, wall = 0;
    for (int it = 0; it < iterations; ++it) {
      if (change) {
        std::lock_guard lock(api.mu);
        api.map.peers[0].address = (it % 2) ? "10.127.0.1" : "10.127.0.2";
      }
      double c0 = CpuSeconds(), w0 = WallSeconds();
      (void)rig.Sync();
      cpu += CpuSeconds() - c0;
      wall += WallSeconds() - w0;
    }
    return std::pair{cpu / iterations * 1e3, wall / iterations * 1e3};
  };
  std::tie(f.unchanged_cpu_ms, f.unchanged_wall_ms) = timed(false);
  std::tie(f.changed_cpu_ms, f.changed_wall_ms) = timed(true);

  double c0 = CpuSeconds();
  for (int it = 0; it < iterations; ++it) (void)api.Netmap(Context::Background(), "", "");
  f.copy_ms = (CpuSeconds() - c0) / iterations * 1e3;
  return f;
}

// Status requests over HTTP against the agent's control endpoint, with and without synchronisations
// of a changing n-peer map running back to back on another thread.
void StatusLatency(int n, int requests) {
  Rig rig("qv-agent-status-" + std::to_string(n), 2);
  auto& api = rig.api;
  for (int i = 0; i < n; ++i) api.map.peers.push_back(MakePeer(i, false));
  (void)rig.Sync();

  ControlHandlers handlers;
  handlers.status = [&rig] { return rig.CurrentStatus(); };
  handlers.stop = [] {};
  handlers.log = [](const std::string&) {};
  auto server = ControlServer::Start((rig.dir / "client.json").string(), std::move(handlers),
                                     std::chrono::seconds(5));
  auto ctl = ReadControlUrl((rig.dir / "client.json").string());
  if (!server || !ctl) {
    std::fprintf(stderr, "no control endpoint\n");
    std::exit(1);
  }
  HttpClient http(HttpClient::Options{.timeout = 3000ms});
  HttpClientRequest req{
      "GET", ctl->url + "/status", {{"Authorization", "Bearer " + ctl->secret}}, std::nullopt};

  auto run = [&](bool with_syncs) {
    std::atomic<bool> stop{false};
    std::atomic<int> syncs{0};
    double sync_ms = 0;
    std::thread syncer;
    if (with_syncs) {
      syncer = std::thread([&] {
        double total = 0;
        for (int it = 0; !stop; ++it) {
          {
            std::lock_guard lock(api.mu);
            api.map.peers[it % n].address = (it % 2) ? "10.127.0.1" : "10.127.0.2";
          }
          double w0 = WallSeconds();
          (void)rig.Sync();
          total += WallSeconds() - w0;
          ++syncs;
        }
        sync_ms = total / std::max(1, syncs.load()) * 1e3;
      });
    }
    std::vector<double> ms;
    size_t bytes = 0;
    for (int i = 0; i < requests; ++i) {
      double w0 = WallSeconds();
      auto r = http.Do(Context::Background(), req, 64u << 20);
      ms.push_back((WallSeconds() - w0) * 1e3);
      if (!r || r->status != 200) {
        std::fprintf(stderr, "status request failed\n");
        std::exit(1);
      }
      bytes = r->body.size();
    }
    stop = true;
    if (syncer.joinable()) syncer.join();
    std::sort(ms.begin(), ms.end());
    std::printf("| %6d | %-14s | %7zu | %7.2f | %7.2f | %7.2f | %s |\n", n,
                with_syncs ? "syncs running" : "idle", bytes, ms[ms.size() / 2],
                ms[ms.size() * 99 / 100], ms.back(),
                with_syncs ? (std::to_string(syncs.load()) + " syncs, " +
                              std::to_string(sync_ms).substr(0, 5) + " ms each")
                                 .c_str()
                           : "-");
  };
  run(false);
  run(true);
  server->Shutdown(2s);
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 20;
  std::printf("sync cost per synchronisation (mean of %d), map copy reported apart\n\n",
              iterations);
  std::printf(
      "| peers | probes | first sync ms | unchanged CPU ms | unchanged wall ms | one changed CPU "
      "ms | one changed wall ms | map copy ms | KiB/peer |\n"
      "|---:|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (bool candidates : {false, true}) {
    for (int n : {1000, 10000}) {
      Figures f = Measure(n, candidates, iterations);
      std::printf("| %d | %s | %.1f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n", n,
                  candidates ? "1/peer" : "none", f.first_ms, f.unchanged_cpu_ms,
                  f.unchanged_wall_ms, f.changed_cpu_ms, f.changed_wall_ms, f.copy_ms,
                  f.kib_per_peer);
    }
  }
  std::printf("\nstatus request latency over HTTP (ms)\n\n");
  std::printf("|  peers | while          |   bytes |     p50 |     p99 |     max | syncs |\n");
  std::printf("|---:|---|---:|---:|---:|---:|---|\n");
  for (int n : {1000, 10000}) StatusLatency(n, 200);
  return 0;
}
