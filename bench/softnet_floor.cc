// The softnet collector's CPU per scrape against its kernel floor: reading
// /proc/net/softnet_stat whole (open, reads of 64 KiB until the end, close)
// and nothing else. The file is the host's, in every namespace:
//   build/bench/softnet_floor [--rounds 9] [--runs 2000]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "collector_floor.h"
#include "collectors/scrape.h"
#include "collectors/softnet.h"
#include "prom/metric.h"

namespace {

char gBuffer[64 * 1024];

// The floor: the file's bytes, read to its end.
long ReadSoftnetStat() {
  const int fd = open("/proc/net/softnet_stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long total = 0;
  for (ssize_t n; (n = read(fd, gBuffer, sizeof gBuffer)) > 0;) total += n;
  close(fd);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  const bench::FloorOptions o = bench::ParseFloorOptions(argc, argv);
  collectors::SoftnetCollector collector;
  collectors::Scrape scrape;
  size_t samples = 0;
  const auto collect = [&] {
    prom::MetricSink sink;
    collector.Collect(scrape, sink);
    samples = sink.Collected().Size();
  };
  collect();
  const std::string what =
      "bytes=" + std::to_string(ReadSoftnetStat()) + " samples=" + std::to_string(samples);
  bench::CompareWithFloor(
      o, what, [] {}, collect, [] { ReadSoftnetStat(); });
  return 0;
}
