// The clocks the benchmark tools read: wall time and the CPU time of the whole
// process (every thread, user and system), both in nanoseconds; and the timing
// of repeated runs as the floors print it.
#ifndef CORVANE_BENCH_CLOCK_H_
#define CORVANE_BENCH_CLOCK_H_

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace corvane::bench {

inline int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

inline int64_t ProcessCpuNs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const auto us = [](const timeval& tv) { return int64_t{tv.tv_sec} * 1000000 + tv.tv_usec; };
  return (us(ru.ru_utime) + us(ru.ru_stime)) * 1000;
}

// The wall time of each of `repeat` calls of run(i), and the process's CPU
// time over all of them.
struct RunTimes {
  std::vector<int64_t> wallNs;
  int64_t cpuNs = 0;
};

template <typename Run>
RunTimes TimeRuns(long repeat, Run run) {
  RunTimes t;
  t.wallNs.resize(static_cast<size_t>(repeat));
  const int64_t cpu0 = ProcessCpuNs();
  for (long i = 0; i < repeat; ++i) {
    const int64_t t0 = MonotonicNs();
    run(i);
    t.wallNs[static_cast<size_t>(i)] = MonotonicNs() - t0;
  }
  t.cpuNs = ProcessCpuNs() - cpu0;
  return t;
}

// How many runs a floor times (--repeat N) and runs before it times (--warmup N).
struct RunCounts {
  long repeat;
  long warmup;
};

enum class CountOption { kNone, kTaken, kInvalid };

// When argv[i] is --repeat or --warmup: its count (0 to 1,000,000) into
// `counts`, and i moved past it.
inline CountOption TakeRunCount(int argc, char** argv, int& i, RunCounts& counts) {
  const bool repeat = std::strcmp(argv[i], "--repeat") == 0;
  if (!repeat && std::strcmp(argv[i], "--warmup") != 0) return CountOption::kNone;
  if (i + 1 == argc) return CountOption::kInvalid;
  char* end = nullptr;
  const long v = std::strtol(argv[++i], &end, 10);
  if (*end != '\0' || v < 0 || v > 1000000) return CountOption::kInvalid;
  (repeat ? counts.repeat : counts.warmup) = v;
  return CountOption::kTaken;
}

// Prints "runs=N median_ns=M p90_ns=P cpu_ns_per_run=C", without a line end.
inline void PrintRunTimes(const RunTimes& t) {
  std::vector<int64_t> sorted = t.wallNs;
  std::sort(sorted.begin(), sorted.end());
  const size_t p90 = std::min(sorted.size() - 1, sorted.size() * 9 / 10);
  const auto runs = static_cast<long long>(sorted.size());
  std::printf("runs=%lld median_ns=%lld p90_ns=%lld cpu_ns_per_run=%lld", runs,
              static_cast<long long>(sorted[sorted.size() / 2]),
              static_cast<long long>(sorted[p90]), static_cast<long long>(t.cpuNs / runs));
}

// Prints " wall_ns=" and every run's wall time, comma-separated, and the line end.
inline void PrintWallNs(const RunTimes& t) {
  std::printf(" wall_ns=");
  for (size_t i = 0; i < t.wallNs.size(); ++i) {
    std::printf("%s%lld", i == 0 ? "" : ",", static_cast<long long>(t.wallNs[i]));
  }
  std::printf("\n");
}

}  // namespace corvane::bench

#endif  // CORVANE_BENCH_CLOCK_H_
