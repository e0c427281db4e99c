/*
 * Turns the text of a sockstat file into a SocketStats, line by line. Both ReadSockstat overloads
 * fetch the bytes and pass them to ParseSockstat, whose scan hands each line to ParseLine; that
 * splits off the label, has ParsePairs map the rest, and looks up the keys it knows. The first
 * failure ends the scan, and the partly filled result is dropped with it.
 */
#include "kernel/sockstat.h"

#include <fmt/format.h>

#include <map>
#include <span>

#include "kernel/proc_file.h"
#include "util/numbers.h"
#include "util/quote.h"

namespace corvane::kernel {
namespace {

constexpr std::string_view kErrFileRead = "Error Reading File";
constexpr std::string_view kErrFileParse = "Error Parsing File";

using Pairs = std::map<std::string_view, int64_t, std::less<>>;

std::optional<int64_t> Find(const Pairs& pairs, std::string_view key) {
  auto it = pairs.find(key);
  if (it == pairs.end()) return std::nullopt;
  return it->second;
}

// The key/value parts after the label; a repeated key keeps its last value.
util::Result<Pairs> ParsePairs(std::span<const std::string_view> kv) {
  if (kv.size() % 2 != 0) {
    return util::Error(fmt::format("{}:: Odd number of fields in key/value pairs {}", kErrFileParse,
                                   util::Quote(kv)));
  }
  // The keys are views into the line, so the map must not outlive that text; ParseLine is done
  // with it before the next Scan.
  Pairs pairs;
  for (size_t i = 0; i < kv.size(); i += 2) {
    auto v = util::ParseInt64(kv[i + 1]);
    if (!v) return v.error();
    pairs.insert_or_assign(kv[i], *v);
  }
  return pairs;
}

util::Result<void> ParseLine(std::string_view line, SocketStats& stats) {
  const std::vector<std::string_view> parts = SplitSpaces(line);
  // A label and one pair are the least: "TCP: inuse 5" has 3 parts. An empty line has fewer and so
  // fails the whole file.
  if (parts.size() < 3) {
    return util::Error(
        fmt::format("{}: Malformed sockstat line: {}", kErrFileParse, util::Quote(line)));
  }
  auto pairs = ParsePairs(std::span(parts).subspan(1));
  if (!pairs) {
    return util::Wrap(pairs.error(), "{}: sockstat key/value pairs from {}: {}", kErrFileParse,
                      util::Quote(line), pairs.error());
  }
  std::string_view label = parts[0];
  if (label.ends_with(':')) label.remove_suffix(1);
  if (label == "sockets") {
    // Falls back to 0, so an empty `used` means that no "sockets" line was seen.
    stats.used = Find(*pairs, "used").value_or(0);
    return {};
  }
  ProtocolSocketStats p;
  p.protocol = label;
  p.inuse = Find(*pairs, "inuse").value_or(0);
  // From here on a missing key stays empty, apart from a real 0. Unknown keys are ignored, though
  // their values must still parse.
  p.orphan = Find(*pairs, "orphan");
  p.tw = Find(*pairs, "tw");
  p.alloc = Find(*pairs, "alloc");
  p.mem = Find(*pairs, "mem");
  p.memory = Find(*pairs, "memory");
  stats.protocols.push_back(std::move(p));
  return {};
}

}  // namespace

util::Result<SocketStats> ParseSockstat(std::string_view bytes, std::string_view path) {
  SocketStats stats;
  LineScanner lines(bytes);
  while (lines.Scan()) {
    if (auto r = ParseLine(lines.Text(), stats); !r) {
      return util::Wrap(r.error(), "{}: sockstats from {}: {}", kErrFileRead, util::Quote(path),
                        r.error());
    }
  }
  // Scan also returns false on a failure, so this test must come before the result counts as
  // complete.
  if (lines.error()) {
    return util::Wrap(*lines.error(), "{}: sockstats from {}: {}", kErrFileRead, util::Quote(path),
                      *lines.error());
  }
  return stats;
}

util::Result<SocketStats> ReadSockstat(const std::string& path) {
  auto bytes = ReadProcFile(path, kMaxSockstatBytes);
  if (!bytes) return bytes.error();
  return ParseSockstat(*bytes, path);
}

util::Result<SocketStats> ReadSockstat(const ProcFile& file) {
  auto bytes = ReadProcFile(file, kMaxSockstatBytes);
  if (!bytes) return bytes.error();
  return ParseSockstat(*bytes, file.Path());
}

}  // namespace corvane::kernel
