/*
 * Turns small proc files into numbers: either one decimal value per file, or a table of
 * hexadecimal columns added up line by line. GetConntrackStatistics checks the root, reads the
 * table up to a byte limit and hands the bytes to ParseConntrackStatistics, which passes the lines
 * after the first to AddLine. The first line that fails ends the parse, and the sums gathered so
 * far are not returned.
 */
#include "kernel/conntrack.h"

#include <fmt/format.h>

#include <vector>

#include "kernel/fs_root.h"
#include "kernel/proc_file.h"
#include "util/numbers.h"
#include "util/strings.h"

namespace corvane::kernel {
namespace {

constexpr std::string_view kErrFileRead = "Error Reading File";
constexpr std::string_view kErrFileParse = "Error Parsing File";

// A count file holds one number and a line end; anything near this size is not one.
constexpr size_t kMaxUintFileBytes = 4096;

// Adds one CPU's line to the sums.
util::Result<void> AddLine(std::string_view line, ConntrackStatistics& sums) {
  const std::vector<std::string_view> fields = SplitFields(line);
  std::vector<uint64_t> v;
  v.reserve(fields.size());
  for (std::string_view f : fields) {
    auto n = util::ParseUint64(f, 16);
    if (!n) {
      return util::Wrap(n.error(), "{}: Cannot parse entry: []: {}", kErrFileParse, n.error());
    }
    v.push_back(*n);
  }
  // The sums below index up to column 11 without a check, so the column count must be settled
  // first.
  if (v.size() < 16 || v.size() > 17) {
    return util::Error(fmt::format("{}: invalid conntrackstat entry, invalid number of fields: {}",
                                   kErrFileParse, v.size()));
  }
  // Columns are picked by position, counted from 0. The others were still parsed above, so a
  // malformed one fails the line although its value is not used.
  sums.found += v[2];
  sums.invalid += v[4];
  sums.ignore += v[5];
  sums.insert += v[8];
  sums.insertFailed += v[9];
  sums.drop += v[10];
  sums.earlyDrop += v[11];
  if (v.size() == 17) sums.searchRestart += v[16];
  return {};
}

}  // namespace

util::Result<uint64_t> ReadUintFromFile(const std::string& path) {
  auto file = ProcFile::Open(path);
  if (!file) return file.error();
  return ReadUintFromFile(*file);
}

util::Result<uint64_t> ReadUintFromFile(const ProcFile& file) {
  // One byte more than allowed tells an oversized file apart from a full one.
  auto bytes = ReadProcFile(file, kMaxUintFileBytes + 1);
  if (!bytes) return bytes.error();
  if (bytes->size() > kMaxUintFileBytes) {
    return util::Error(fmt::format("{}: more than {} bytes", file.Path(), kMaxUintFileBytes));
  }
  return util::ParseUint64(util::TrimAsciiSpace(*bytes), 10);
}

util::Result<ConntrackStatistics> ParseConntrackStatistics(std::string_view bytes,
                                                           std::string_view path) {
  ConntrackStatistics sums;
  LineScanner lines(bytes);
  bool header = true;
  while (lines.Scan()) {
    // The first line is dropped without a look at its text, so a table of a header alone gives
    // sums of zero, not an error.
    if (header) {
      header = false;
      continue;
    }
    if (auto r = AddLine(lines.Text(), sums); !r) {
      return util::Wrap(r.error(), "{}: Cannot read file: {}: {}", kErrFileRead, path, r.error());
    }
  }
  // Scan ends the loop for a scanner failure as well as at the end of the input; without this
  // check, partial sums would pass for complete ones.
  if (lines.error()) {
    return util::Wrap(*lines.error(), "{}: Cannot read file: {}: {}", kErrFileRead, path,
                      *lines.error());
  }
  return sums;
}

util::Result<ConntrackStatistics> GetConntrackStatistics(const std::string& procRoot) {
  if (auto root = ExamineProcRoot(procRoot); !root) {
    return util::Wrap(root.error(), "failed to open procfs: {}", root.error());
  }
  const std::string path = procRoot + "/net/stat/nf_conntrack";
  auto bytes = ReadProcFile(path, kMaxConntrackStatBytes);
  if (!bytes) return bytes.error();
  return ParseConntrackStatistics(*bytes, path);
}

}  // namespace corvane::kernel
