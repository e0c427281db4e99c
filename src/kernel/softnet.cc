#include "kernel/softnet.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "util/quote.h"

namespace corvane::kernel {
namespace {

// Columns are counted from 1 in the texts and the header, from 0 here.
constexpr size_t kProcessed = 0;
constexpr size_t kDropped = 1;
constexpr size_t kTimeSqueezed = 2;
constexpr size_t kReceivedRps = 9;
constexpr size_t kFlowLimitCount = 10;
constexpr size_t kBacklogLen = 11;
constexpr size_t kCpuNumber = 12;
// Columns past these are checked but not kept.
constexpr size_t kKeptColumns = kCpuNumber + 1;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// The next white-space separated word of `rest`, taken off its front; empty at the end.
std::string_view NextWord(std::string_view& rest) {
  size_t begin = 0;
  while (begin < rest.size() && IsSpace(rest[begin])) ++begin;
  size_t end = begin;
  while (end < rest.size() && !IsSpace(rest[end])) ++end;
  const std::string_view word = rest.substr(begin, end - begin);
  rest.remove_prefix(end);
  return word;
}

// A column's value. Written here rather than with util::ParseUint64, whose
// overflow check divides at every digit: a file of 15 columns a CPU makes
// that a tenth of a scrape's time.
std::optional<uint32_t> ParseHex32(std::string_view word) {
  uint64_t v = 0;
  for (const char c : word) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    v = v * 16 + d;
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// One line's CPU: its number is column 13 where there is one, else `position`.
util::Result<SoftnetCpu> ParseLine(std::string_view line, uint32_t position, std::string_view path,
                                   size_t lineNumber) {
  std::array<uint32_t, kKeptColumns> v{};
  size_t columns = 0;
  for (std::string_view rest = line;;) {
    const std::string_view word = NextWord(rest);
    if (word.empty()) break;
    const std::optional<uint32_t> n = ParseHex32(word);
    if (!n) {
      return util::Error(fmt::format("{}:{}: column {}: {} is not a 32-bit hexadecimal number",
                                     path, lineNumber, columns + 1, util::Quote(word)));
    }
    if (columns < kKeptColumns) v[columns] = *n;
    ++columns;
  }
  if (columns < kSoftnetMinColumns) {
    return util::Error(fmt::format("{}:{}: {} columns, want {} or more", path, lineNumber, columns,
                                   kSoftnetMinColumns));
  }
  SoftnetCpu cpu;
  cpu.cpu = columns > kCpuNumber ? v[kCpuNumber] : position;
  cpu.processed = v[kProcessed];
  cpu.dropped = v[kDropped];
  cpu.timeSqueezed = v[kTimeSqueezed];
  cpu.receivedRps = v[kReceivedRps];
  if (columns > kFlowLimitCount) cpu.flowLimitCount = v[kFlowLimitCount];
  if (columns > kBacklogLen) cpu.backlogLen = v[kBacklogLen];
  return cpu;
}

}  // namespace

util::Result<std::vector<SoftnetCpu>> ParseSoftnetStat(LineScanner& lines, std::string_view path) {
  std::vector<SoftnetCpu> cpus;
  size_t lineNumber = 0;
  for (uint32_t highest = 0; lines.Scan();) {
    ++lineNumber;
    auto cpu = ParseLine(lines.Text(), static_cast<uint32_t>(cpus.size()), path, lineNumber);
    if (!cpu) return cpu.error();
    // The kernel lists CPUs in ascending order: only a number that is not
    // above every earlier one needs looking for.
    if (!cpus.empty() && cpu->cpu <= highest &&
        std::any_of(cpus.begin(), cpus.end(),
                    [&](const SoftnetCpu& c) { return c.cpu == cpu->cpu; })) {
      return util::Error(fmt::format("{}:{}: CPU {} listed twice", path, lineNumber, cpu->cpu));
    }
    highest = std::max(highest, cpu->cpu);
    cpus.push_back(*cpu);
  }
  if (const std::optional<util::Error>& failed = lines.error(); failed) {
    // A read failure names the file itself; a line too long is named here.
    if (failed->Cause()) return *failed;
    return util::Error(fmt::format("{}:{}: {}", path, lineNumber + 1, *failed));
  }
  return cpus;
}

util::Result<std::vector<SoftnetCpu>> ParseSoftnetStat(std::string_view bytes,
                                                       std::string_view path) {
  LineScanner lines(bytes);
  return ParseSoftnetStat(lines, path);
}

util::Result<std::vector<SoftnetCpu>> ReadSoftnetStat(const std::string& procRoot) {
  const std::string path = procRoot + "/net/softnet_stat";
  auto file = ProcFile::Open(path);
  if (!file) return file.error();
  LineScanner lines(*file);
  return ParseSoftnetStat(lines, path);
}

}  // namespace corvane::kernel
