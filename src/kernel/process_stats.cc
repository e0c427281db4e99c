/*
 * Gathers the figures of the calling process from files below procRoot and from sysconf and
 * getrlimit, which ask the running system whatever procRoot is. ReadProcessStats goes through the
 * sources one after another, and the first one that cannot be read or parsed ends it with that
 * failure. ParseProcessStat works on text alone and keeps the kernel's units; ticks and pages
 * become seconds and bytes only when the result is filled in.
 */
#include "kernel/process_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>

#include "kernel/proc_file.h"
#include "util/unique_fd.h"

namespace corvane::kernel {
namespace {

constexpr size_t kMaxStatBytes = 4096;

// The fields after the command name, split on spaces: fields[0] is field 3.
util::Result<uint64_t> Field(std::string_view rest, size_t number, std::string_view path) {
  // Counting starts at 3 because the process id and the command name, fields 1 and 2, lie before
  // `rest`.
  size_t index = 3;
  size_t pos = 0;
  while (pos < rest.size()) {
    // The last field has no space after it; the minimum turns npos into the end of the text.
    const size_t end = std::min(rest.find(' ', pos), rest.size());
    if (index == number) {
      uint64_t v = 0;
      const auto [ptr, ec] = std::from_chars(rest.data() + pos, rest.data() + end, v);
      // from_chars stops at the first character that is not a digit, so the end must be checked
      // too: "12x" is refused. So are "-1", as the type is unsigned, and an empty field.
      if (ec != std::errc() || ptr != rest.data() + end) {
        return util::Error(fmt::format("invalid {}: field {} is not a number", path, number));
      }
      return v;
    }
    ++index;
    pos = end + 1;
  }
  return util::Error(fmt::format("invalid {}: no field {}", path, number));
}

// The boot time from /proc/stat's "btime" line, in seconds since the epoch.
util::Result<uint64_t> BootTime(const std::string& procRoot) {
  const std::string path = procRoot + "/stat";
  // The cpu and intr lines come before btime and grow with the machine, hence the bound of 1 MiB.
  // A text cut before btime fails below with "no btime".
  auto text = ReadProcFile(path, 1 << 20);
  if (!text) return text.error();
  // The leading line feed ties the match to the start of a line; the 7 added below is the length
  // of the whole search text.
  const size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return util::Error(fmt::format("invalid {}: no btime", path));
  const size_t start = at + 7;
  const size_t end = text->find('\n', start);
  uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text->data() + start, text->data() + end, v);
  if (ec != std::errc()) return util::Error(fmt::format("invalid {}: btime", path));
  return v;
}

util::Result<uint64_t> OpenFds(const std::string& dir) {
  util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return util::SystemError(errno, "open " + dir);
  DIR* d = ::fdopendir(fd.Get());
  // On this path `fd` still owns the descriptor and closes it; ownership passes to the DIR only
  // after fdopendir succeeds.
  if (d == nullptr) return util::SystemError(errno, "open " + dir);
  (void)fd.Release();  // the DIR closes it
  uint64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Passes over "." and ".."; the other entries are descriptor numbers.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  // With 0, 1 and 2 open and the listing on 3, four entries are counted and 3 returned.
  return n - 1;  // the descriptor of the listing itself
}

}  // namespace

util::Result<ProcessStat> ParseProcessStat(std::string_view text, std::string_view path) {
  const size_t close = text.rfind(')');
  // A text that ends in ')' gives close + 2 == size + 1, for which substr would throw.
  if (close == std::string_view::npos || close + 2 > text.size()) {
    return util::Error(fmt::format("invalid {}: no command name", path));
  }
  // Skips the parenthesis and the space after it: "7 (a) b) S 1" leaves "S 1", whose first part is
  // field 3.
  const std::string_view rest = text.substr(close + 2);
  ProcessStat s;
  const std::pair<size_t, uint64_t*> fields[] = {{14, &s.utimeTicks},
                                                 {15, &s.stimeTicks},
                                                 {22, &s.startTimeTicks},
                                                 {23, &s.virtualBytes},
                                                 {24, &s.residentPages}};
  for (const auto& [number, out] : fields) {
    auto v = Field(rest, number, path);
    if (!v) return v.error();
    *out = *v;
  }
  return s;
}

util::Result<ProcessStats> ReadProcessStats(const std::string& procRoot) {
  const std::string statPath = procRoot + "/self/stat";
  auto text = ReadProcFile(statPath, kMaxStatBytes);
  if (!text) return text.error();
  while (!text->empty() && text->back() == '\n') text->pop_back();
  auto stat = ParseProcessStat(*text, statPath);
  if (!stat) return stat.error();
  auto boot = BootTime(procRoot);
  if (!boot) return boot.error();
  auto fds = OpenFds(procRoot + "/self/fd");
  if (!fds) return fds.error();
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  ProcessStats p;
  // At 100 ticks a second, 250 user and 50 system ticks give 3.0 seconds.
  p.cpuSeconds = static_cast<double>(stat->utimeTicks + stat->stimeTicks) / ticks;
  p.residentBytes = stat->residentPages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  p.virtualBytes = stat->virtualBytes;
  p.openFds = *fds;
  // rlim_t can be narrower than 64 bits, so "no limit" is mapped to one fixed value.
  p.maxFds = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
  // Start ticks count from boot: a boot time of 1000 and 2550 ticks at 100 a second give 1025.5.
  p.startTimeSeconds =
      static_cast<double>(*boot) + static_cast<double>(stat->startTimeTicks) / ticks;
  return p;
}

}  // namespace corvane::kernel
