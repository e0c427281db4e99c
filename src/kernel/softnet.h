// Reader of /proc/net/softnet_stat: the receive backlog statistics of every
// online CPU, one line each.
//
// A line is a run of hexadecimal 32-bit columns (the kernel prints them with
// %08x, so they wrap). Their number depends on the kernel: 10 in old ones, 11
// with the flow limit count, 13 with the backlog length and the CPU number
// (Linux 6.1), 15 with the two backlog queue lengths after the CPU number
// (6.18). The columns read here, counted from 1:
//
//   1 processed   2 dropped   3 time_squeeze   10 received_rps
//   11 flow_limit_count   12 backlog length   13 CPU number
//
// Offline CPUs have no line, so the CPU number is column 13 where a line has
// one and the line's position (from 0) only where it has not.
//
// Failures name the file and the line: "<path>:<n>: <what>" for a line of
// fewer than 10 columns, a column that is not a 32-bit hexadecimal number, or
// a CPU listed twice (two series of one CPU would fail the whole answer); a
// read failure keeps its system error. Stateless and thread-safe.
#ifndef CORVANE_KERNEL_SOFTNET_H_
#define CORVANE_KERNEL_SOFTNET_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/proc_file.h"
#include "util/result.h"

namespace corvane::kernel {

// The columns a line must have at least.
inline constexpr size_t kSoftnetMinColumns = 10;

// One CPU's line, the values as the kernel prints them.
struct SoftnetCpu {
  uint32_t cpu = 0;
  uint32_t processed = 0;
  uint32_t dropped = 0;
  uint32_t timeSqueezed = 0;
  uint32_t receivedRps = 0;
  std::optional<uint32_t> flowLimitCount;  // lines of 11 columns or more
  std::optional<uint32_t> backlogLen;      // lines of 12 columns or more

  bool operator==(const SoftnetCpu&) const = default;
};

// Parses the lines, in the file's order; `path` is used only in failure texts.
util::Result<std::vector<SoftnetCpu>> ParseSoftnetStat(LineScanner& lines, std::string_view path);
util::Result<std::vector<SoftnetCpu>> ParseSoftnetStat(std::string_view bytes,
                                                       std::string_view path);

// Opens and parses <procRoot>/net/softnet_stat; an open failure is returned
// unchanged ("open <path>: no such file or directory" keeps ENOENT).
util::Result<std::vector<SoftnetCpu>> ReadSoftnetStat(const std::string& procRoot = "/proc");

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_SOFTNET_H_
