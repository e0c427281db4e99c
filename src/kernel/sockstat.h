// Reader of the socket statistics files /proc/net/sockstat and /proc/net/sockstat6.
//
// Each line is a label and key/value pairs ("TCP: inuse 5 orphan 0 tw 2 ..."); the
// "sockets" line gives the number of sockets in use, every other line one
// protocol. Values are signed 64-bit integers with optional base prefixes. A
// malformed file yields only a failure, never a partial table. Stateless and
// thread-safe.
#ifndef CORVANE_KERNEL_SOCKSTAT_H_
#define CORVANE_KERNEL_SOCKSTAT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/proc_file.h"
#include "util/result.h"

namespace corvane::kernel {

// The most of a sockstat file that is read; anything beyond is ignored.
inline constexpr size_t kMaxSockstatBytes = 1048576;

// One protocol line; `mem` counts pages.
struct ProtocolSocketStats {
  std::string protocol;  // the label without its colon, e.g. "TCP", "UDP6"
  int64_t inuse = 0;     // 0 when the line has no inuse pair
  std::optional<int64_t> orphan;
  std::optional<int64_t> tw;
  std::optional<int64_t> alloc;
  std::optional<int64_t> mem;
  std::optional<int64_t> memory;
};

struct SocketStats {
  std::optional<int64_t> used;                 // set when a "sockets" line is present
  std::vector<ProtocolSocketStats> protocols;  // in file order
};

// Parses the content of a sockstat file; `path` is used only in failure texts,
// which wrap the cause as "Error Reading File: sockstats from \"<path>\": ...".
util::Result<SocketStats> ParseSockstat(std::string_view bytes, std::string_view path);

// Reads the file (at most kMaxSockstatBytes) and parses it. An open or read
// failure is returned unchanged, so a missing file stays ENOENT.
util::Result<SocketStats> ReadSockstat(const std::string& path);
util::Result<SocketStats> ReadSockstat(const ProcFile& file);

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_SOCKSTAT_H_
