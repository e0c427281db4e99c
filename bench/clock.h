// The clocks the benchmark tools read: wall time and the CPU time of the whole
// process (every thread, user and system), both in nanoseconds.
#ifndef CORVANE_BENCH_CLOCK_H_
#define CORVANE_BENCH_CLOCK_H_

#include <sys/resource.h>
#include <time.h>

#include <cstdint>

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

}  // namespace corvane::bench

#endif  // CORVANE_BENCH_CLOCK_H_
