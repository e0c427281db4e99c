// ProcessStats: what a process costs, from /proc/<pid>/stat, its fd
// directory and limits, and the boot time in /proc/stat: the figures every
// Prometheus client library exports as process_* for its own process.
//
// ParseProcessStat takes the text of /proc/<pid>/stat; the command name may
// hold spaces and parentheses, so the fields are counted from the last ')'.
// Failures read "invalid <path>: <what>".
//
// Thread-safety: pure functions; ReadProcessStats reads files only.
#ifndef CORVANE_KERNEL_PROCESS_STATS_H_
#define CORVANE_KERNEL_PROCESS_STATS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvane::kernel {

// The fields of /proc/<pid>/stat that are used, as the kernel gives them.
struct ProcessStat {
  uint64_t utimeTicks = 0;      // field 14
  uint64_t stimeTicks = 0;      // field 15
  uint64_t startTimeTicks = 0;  // field 22, since boot
  uint64_t virtualBytes = 0;    // field 23
  uint64_t residentPages = 0;   // field 24
};

util::Result<ProcessStat> ParseProcessStat(std::string_view text, std::string_view path);

struct ProcessStats {
  double cpuSeconds = 0;
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  uint64_t openFds = 0;
  uint64_t maxFds = 0;          // the soft limit
  double startTimeSeconds = 0;  // since the epoch
};

// The figures of the calling process, read below `procRoot`.
util::Result<ProcessStats> ReadProcessStats(const std::string& procRoot = "/proc");

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_PROCESS_STATS_H_
