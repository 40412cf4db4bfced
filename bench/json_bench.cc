// CPU cost of decoding JSON records: an object whose members are all unknown keys, at several
// widths up to the member cap (the cost per member should not grow with the width), and a
// network map of 255 peers, the largest a devserver mesh serves.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "records/types.h"

namespace {

struct One {
  std::string node_id;
};
void BindJson(qv::JsonFields& f, One& r) { f.String("nodeId", &r.node_id); }

void BM_DecodeWideObject(benchmark::State& state) {
  const auto members = static_cast<size_t>(state.range(0));
  std::string text = R"({"nodeId":"a")";
  for (size_t i = 1; i < members; ++i) text += ",\"key" + std::to_string(i) + "\":" + "1";
  text += "}";
  for (auto _ : state) {
    One r;
    auto ok = qv::DecodeJson(text, r);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * members));
}
BENCHMARK(BM_DecodeWideObject)->Arg(125)->Arg(250)->Arg(500)->Arg(1000);

void BM_DecodeNetmap(benchmark::State& state) {
  qv::JsonWriter w;
  w.BeginObject().Key("cidr").String("10.7.0.0/16").Key("relay").String("198.51.100.7:7000");
  w.Key("peers").BeginArray();
  for (int i = 0; i < 255; ++i) {
    w.BeginObject()
        .Key("nodeId")
        .String(std::string(31, '0') + std::to_string(i % 10))
        .Key("publicKey")
        .String(std::string(43, 'A') + "=")
        .Key("hostname")
        .String("host-" + std::to_string(i))
        .Key("address")
        .String("10.7.0." + std::to_string(i + 1))
        .Key("public")
        .String("203.0.113.9:41000")
        .Key("local")
        .Strings({"198.18.0.2:41000", "192.168.1.20:41000"})
        .End();
  }
  w.End().End();
  const std::string text = std::move(w).Take();
  for (auto _ : state) {
    qv::records::NetmapResponse m;
    auto ok = qv::DecodeJson(text, m);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeNetmap);

}  // namespace

BENCHMARK_MAIN();
