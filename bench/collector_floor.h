// What the per-collector benchmarks share: one collector's scrape against its
// kernel floor (the same kernel reads with raw system calls and nothing
// else), in one process, in alternated blocks so that both see the same
// machine. Each round runs a block of `runs` scrapes and a block of `runs`
// floor runs, the collector's first in odd rounds; the CPU time of a block
// comes from CLOCK_PROCESS_CPUTIME_ID around it, and the figure is the median
// of the rounds' ratios, as the machine's speed drifts from round to round.
// Single-threaded.
#ifndef CORVANE_BENCH_COLLECTOR_FLOOR_H_
#define CORVANE_BENCH_COLLECTOR_FLOOR_H_

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace corvane::bench {

inline int64_t CpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct FloorOptions {
  int rounds = 9;
  int runs = 200;
};

// --rounds N and --runs N; exits with a usage line on anything else.
inline FloorOptions ParseFloorOptions(int argc, char** argv) {
  FloorOptions o;
  for (int i = 1; i < argc; ++i) {
    const bool rounds = std::strcmp(argv[i], "--rounds") == 0;
    const bool runs = std::strcmp(argv[i], "--runs") == 0;
    char* end = nullptr;
    const long v = (rounds || runs) && i + 1 < argc ? std::strtol(argv[++i], &end, 10) : 0;
    if (v <= 0 || end == nullptr || *end != '\0') {
      std::fprintf(stderr, "usage: %s [--rounds N] [--runs N]\n", argv[0]);
      std::exit(2);
    }
    (rounds ? o.rounds : o.runs) = static_cast<int>(v);
  }
  return o;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[(v.size() - 1) / 2];
}

// Runs the alternated blocks and prints one line of key=value pairs: the CPU
// per scrape and per floor run in microseconds (medians over the rounds) and
// the median ratio, after `what` (the collector's own counts). `before`
// runs untimed ahead of each collector block (a scrape's shared link dump).
inline void CompareWithFloor(const FloorOptions& o, const std::string& what,
                             const std::function<void()>& before,
                             const std::function<void()>& scrape,
                             const std::function<void()>& floor) {
  const auto block = [&](const std::function<void()>& run) {
    const int64_t start = CpuNs();
    for (int i = 0; i < o.runs; ++i) run();
    return static_cast<double>(CpuNs() - start) / o.runs;
  };
  before();
  block(scrape);  // warm up both
  block(floor);
  std::vector<double> scrapes, floors, ratios;
  for (int round = 1; round <= o.rounds; ++round) {
    double s = 0, f = 0;
    if (round % 2 == 1) {
      before();
      s = block(scrape);
      f = block(floor);
    } else {
      f = block(floor);
      before();
      s = block(scrape);
    }
    scrapes.push_back(s);
    floors.push_back(f);
    ratios.push_back(f > 0 ? s / f : 0);
  }
  std::printf("%s rounds=%d runs=%d scrape_cpu_us=%.2f floor_cpu_us=%.2f cpu_ratio=%.3f",
              what.c_str(), o.rounds, o.runs, Median(scrapes) / 1000, Median(floors) / 1000,
              Median(ratios));
  std::printf(" ratios=");
  for (size_t i = 0; i < ratios.size(); ++i) std::printf("%s%.3f", i ? "," : "", ratios[i]);
  std::printf("\n");
}

}  // namespace corvane::bench

#endif  // CORVANE_BENCH_COLLECTOR_FLOOR_H_
