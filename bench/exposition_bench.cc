// Gathering and encoding cost per sample: 100,000 labelled counters such as
// node_network_receive_bytes_total{device="veth1234"}, as a host with thousands
// of interfaces produces. Run: build/bench/exposition_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "prom/compress.h"
#include "prom/gather.h"
#include "prom/text_format.h"

namespace corvane::prom {
namespace {

// Times two stages of a scrape separately over one synthetic set of counters. ManyCounters builds
// its descriptors and device names once and sends the same samples at every collection. The first
// benchmark repeats collection, organisation and text encoding through GatherOnce; the second
// encodes one body up front and times only its compression.
constexpr int kDevices = 5000;
constexpr int kFamilies = 20;  // 100,000 samples

class ManyCounters : public Metric {
 public:
  ManyCounters() {
    for (int f = 0; f < kFamilies; ++f) {
      descs_.push_back(NewDesc("node_network_stat" + std::to_string(f) + "_total",
                               "Network device statistic stat" + std::to_string(f) + ".",
                               {"device"}));
    }
    for (int d = 0; d < kDevices; ++d) devices_.push_back("veth" + std::to_string(d));
  }
  void Collect(MetricSink& sink) override {
    sink.Reserve(kDevices * kFamilies);
    // Devices are the outer loop, so samples of one family arrive 20 apart and Organize receives
    // them ungrouped.
    for (int d = 0; d < kDevices; ++d) {
      for (int f = 0; f < kFamilies; ++f) {
        // The value varies with both indices: device 3 in family 2 gives 123456789 + 6 =
        // 123456795.
        sink.Send(descs_[f], ValueType::kCounter, 123456789.0 + d * f, {devices_[d]});
      }
    }
  }

 private:
  std::vector<DescPtr> descs_;
  std::vector<std::string> devices_;
};

// One scrape of the collector as the service gathers it: room reserved for a
// little over the previous scrape's samples, collection, organisation.
Gathered GatherOnce(Metric& collector, size_t& lastCount) {
  MetricSink sink;
  // The first call reserves 0; after a scrape of 100,000 samples the next reserves 100,000 + 6,250
  // = 106,250.
  sink.Reserve(lastCount + lastCount / 16);
  collector.Collect(sink);
  lastCount = sink.Collected().Size();
  return Organize(sink.TakeSamples());
}

void BmGatherAndEncodeText(benchmark::State& state) {
  ManyCounters c;
  size_t lastCount = 0;
  for (auto _ : state) {
    const Gathered g = GatherOnce(c, lastCount);
    // A new string each iteration, so growing the body is part of the measured time.
    std::string body;
    EncodeText(g, &body);
    benchmark::DoNotOptimize(body.data());
  }
  // Counts samples rather than scrapes, 100,000 per iteration, so the reported rate is samples per
  // second.
  state.SetItemsProcessed(state.iterations() * kDevices * kFamilies);
}
BENCHMARK(BmGatherAndEncodeText)->Unit(benchmark::kMillisecond);

void BmCompress(benchmark::State& state) {
  ManyCounters c;
  size_t lastCount = 0;
  std::string body;
  EncodeText(GatherOnce(c, lastCount), &body);
  const bool zstd = state.range(0) == 1;
  const int level = static_cast<int>(state.range(1));
  size_t out = 0;
  for (auto _ : state) {
    auto z = zstd ? ZstdCompress(body, level) : GzipCompress(body, level);
    out = z->size();
    benchmark::DoNotOptimize(out);
  }
  // Uncompressed over compressed size, so a higher ratio means a smaller result.
  state.counters["ratio"] = static_cast<double>(body.size()) / static_cast<double>(out);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  state.SetLabel(zstd ? "zstd" : "gzip");
}
// Each pair is codec, then level: {0, 6} runs gzip at level 6, {1, 3} zstd at level 3.
BENCHMARK(BmCompress)
    ->Args({0, 1})
    ->Args({0, 6})
    ->Args({1, 1})
    ->Args({1, 3})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::prom

BENCHMARK_MAIN();
