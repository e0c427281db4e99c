// Readers of the netfilter connection-tracking files: the table size and limit
// (/proc/sys/net/netfilter/nf_conntrack_count and _max) and the per-CPU
// statistics table /proc/net/stat/nf_conntrack, summed over all CPUs.
//
// Missing files stay ENOENT however deeply a failure wraps them, so callers can
// tell "connection tracking not loaded" apart. Stateless and thread-safe.
#ifndef CORVANE_KERNEL_CONNTRACK_H_
#define CORVANE_KERNEL_CONNTRACK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/proc_file.h"
#include "util/result.h"

namespace corvane::kernel {

inline constexpr size_t kMaxConntrackStatBytes = 1048576;

// Sums over all CPUs; each addition wraps around at 2^64.
struct ConntrackStatistics {
  uint64_t found = 0;
  uint64_t invalid = 0;
  uint64_t ignore = 0;
  uint64_t insert = 0;
  uint64_t insertFailed = 0;
  uint64_t drop = 0;
  uint64_t earlyDrop = 0;
  uint64_t searchRestart = 0;  // only lines of 17 columns have one
};

// The whole file without surrounding white space, as an unsigned decimal number
// of at most 64 bits (digits only).
util::Result<uint64_t> ReadUintFromFile(const std::string& path);
util::Result<uint64_t> ReadUintFromFile(const ProcFile& file);

// Parses the statistics table: the header line is skipped, every further line
// holds 16 or 17 hexadecimal columns. `path` is used only in failure texts.
util::Result<ConntrackStatistics> ParseConntrackStatistics(std::string_view bytes,
                                                           std::string_view path);

// Examines `procRoot` ("failed to open procfs: ..." when it is unusable), then
// reads and parses <procRoot>/net/stat/nf_conntrack.
util::Result<ConntrackStatistics> GetConntrackStatistics(const std::string& procRoot = "/proc");

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_CONNTRACK_H_
