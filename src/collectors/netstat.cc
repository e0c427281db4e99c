/*
 * Emits protocol statistics from three proc files as untyped metrics, one per protocol and field
 * that the pattern selects. Each file is split into rows of names and values, and a plan kept from
 * scrape to scrape says which cell feeds which metric. The plan is rebuilt only when the names in
 * the files change, so a usual scrape just compares names, parses and sends. A file that fails to
 * read ends the scrape before anything is sent, while a bad value costs only itself.
 */
#include "collectors/netstat.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "collectors/send.h"
#include "kernel/proc_net.h"
#include "prom/desc.h"
#include "util/error.h"
#include "util/numbers.h"

namespace corvane::collectors {
namespace {

// A bad pattern does not throw: it gives an object whose ok() is false, which callers must check.
// RE2's own logging is off because the error text is available from that object.
std::unique_ptr<const RE2> CompilePattern(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  return std::make_unique<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

}  // namespace

// The constructor accepts a bad pattern without complaint and then selects no metric, so this
// check is the way to get the error.
util::Result<void> CheckNetStatFieldPattern(std::string_view pattern) {
  const auto re = CompilePattern(pattern);
  if (!re->ok()) return util::Error(fmt::format("invalid field pattern: {}", re->error()));
  return {};
}

NetStatCollector::NetStatCollector(std::string procRoot, std::string_view fieldPattern,
                                   const logger::CollectorLogger& logger)
    : procRoot_(std::move(procRoot)),
      fieldPattern_(CompilePattern(fieldPattern)),
      logger_(logger) {}

void NetStatCollector::Collect(Scrape& scrape, prom::MetricSink& sink) {
  // The rows view these texts.
  std::array<std::string, 3> texts;
  // The index is the file: 0 netstat, 1 snmp, 2 snmp6. MakePlan's merge rules depend on this
  // order.
  Rows rows;
  if (auto read = Read(scrape, "net/netstat", texts[0], rows[0]); !read) {
    logger_.Error("couldn't get netstats", {{"error", read.error()}});
    sink.ReportFailure();
    return;
  }
  if (auto read = Read(scrape, "net/snmp", texts[1], rows[1]); !read) {
    logger_.Error("couldn't get SNMP stats", {{"error", read.error()}});
    sink.ReportFailure();
    return;
  }
  if (auto read = Read(scrape, "net/snmp6", texts[2], rows[2]); !read) {
    logger_.Error("couldn't get SNMP6 stats", {{"error", read.error()}});
    sink.ReportFailure();
    return;
  }

  // Held until the last emission, since another scrape could otherwise replace the plan while it
  // is being walked. The files are read before it is taken.
  util::MutexLock lock(&planMutex_);
  if (!SameLayout(plan_, rows)) plan_ = MakePlan(rows);
  for (const Emission& e : plan_.emissions) {
    // The indices fit these rows because the layout was just matched; they also rely on a row
    // having a value for every name.
    const std::string_view raw = rows[e.file][e.row].values[e.field];
    // Parsed before the pattern's verdict, so an unselected bad value is reported too.
    auto value = util::ParseDouble(raw);
    if (!value) {
      logger_.Error("invalid value in netstats",
                    {{"value", std::string(raw)}, {"error", value.error()}});
      sink.ReportFailure();
      continue;
    }
    // A null descriptor marks a field that the pattern did not select.
    if (e.desc) SendMetric(sink, logger_, e.desc, prom::ValueType::kUntyped, *value);
  }
}

util::Result<void> NetStatCollector::Read(Scrape& scrape, std::string_view relative,
                                          std::string& text,
                                          std::vector<kernel::ProtocolRow>& rows) const {
  const bool snmp6 = relative == "net/snmp6";
  auto file = scrape.OpenProcFile(procRoot_, relative);
  if (!file) {
    // A kernel without IPv6 has no snmp6.
    if (snmp6 && util::IsNotExist(file.error())) return {};
    return file.error();
  }
  auto lines = kernel::ReadLines(*file);
  if (!lines) return lines.error();
  // Moved into the caller's string before splitting, because the rows must view text that outlives
  // this call.
  text = std::move(*lines);
  auto split = snmp6 ? kernel::SplitSnmp6Stats(text) : kernel::SplitNetStats(text, file->Path());
  if (!split) return split.error();
  rows = std::move(*split);
  return {};
}

// Compares protocols and field names in order, not values. A row or field added, removed or moved
// makes the stored indices stale and so gives false.
bool NetStatCollector::SameLayout(const Plan& plan, const Rows& rows) {
  for (size_t f = 0; f < rows.size(); ++f) {
    const auto& layout = plan.layout[f];
    if (layout.size() != rows[f].size()) return false;
    for (size_t r = 0; r < layout.size(); ++r) {
      const kernel::ProtocolRow& row = rows[f][r];
      const std::vector<std::string>& names = layout[r];
      // A stored row is the protocol followed by its fields, hence the extra one: a row with 2
      // fields is stored as 3 names.
      if (names.size() != row.names.size() + 1 || names[0] != row.protocol) return false;
      if (!std::equal(row.names.begin(), row.names.end(), names.begin() + 1)) return false;
    }
  }
  return true;
}

NetStatCollector::Plan NetStatCollector::MakePlan(const Rows& rows) const {
  // The merge the description promises: a later row of a protocol in netstat
  // or snmp replaces its earlier one whole, snmp6's lines of one protocol add
  // up, a later file's protocol replaces an earlier file's, and a name seen
  // again within a protocol takes the later value. Both maps sort as the
  // names do.
  struct Merged {
    size_t file = 0;
    std::map<std::string_view, std::pair<size_t, size_t>> fields;  // name: row, field
  };
  constexpr size_t kSnmp6 = 2;
  // The keys view the texts of this scrape, so they must not outlive the call; the plan keeps only
  // indices and its own copies of the names.
  std::map<std::string_view, Merged> merged;
  Plan plan;
  for (size_t f = 0; f < rows.size(); ++f) {
    for (size_t r = 0; r < rows[f].size(); ++r) {
      const kernel::ProtocolRow& row = rows[f][r];
      auto [it, fresh] = merged.try_emplace(row.protocol);
      // Must run before `file` is updated, as it asks where the earlier fields came from. A
      // protocol from file 1 seen again in file 2 is cleared; a second line of it in file 2 finds
      // file 2 and adds to the first.
      if (!fresh && (f != kSnmp6 || it->second.file != kSnmp6)) it->second.fields.clear();
      it->second.file = f;
      for (size_t i = 0; i < row.names.size(); ++i) {
        it->second.fields.insert_or_assign(row.names[i], std::pair(r, i));
      }
      std::vector<std::string>& names = plan.layout[f].emplace_back();
      names.emplace_back(row.protocol);
      names.insert(names.end(), row.names.begin(), row.names.end());
    }
  }
  std::string key;
  for (const auto& [protocol, m] : merged) {
    for (const auto& [field, where] : m.fields) {
      key.assign(protocol).append("_").append(field);
      prom::DescPtr desc;
      // The match is unanchored and sees the joined key, such as Tcp_InErrs, so a pattern must
      // bring its own ^ and $ to select exact names.
      if (fieldPattern_->ok() && RE2::PartialMatch(key, *fieldPattern_)) {
        desc = prom::NewDesc(prom::BuildFqName("node", "netstat", key),
                             fmt::format("Statistic {}{}.", protocol, field), {});
      }
      // Unselected fields are planned too, without a descriptor, so that Collect still parses
      // their values.
      plan.emissions.push_back({m.file, where.first, where.second, std::move(desc)});
    }
  }
  return plan;
}

}  // namespace corvane::collectors
