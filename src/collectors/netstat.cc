#include "collectors/netstat.h"

#include <fmt/format.h>

#include <vector>

#include "collectors/send.h"
#include "kernel/proc_net.h"
#include "prom/desc.h"
#include "util/error.h"
#include "util/numbers.h"

namespace corvane::collectors {
namespace {

std::unique_ptr<const RE2> CompilePattern(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  return std::make_unique<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

// Whether `names` are the table's field names, in its order.
bool SameNames(const std::vector<std::string>& names, const kernel::FieldMap& fields) {
  if (names.size() != fields.size()) return false;
  auto field = fields.begin();
  for (const std::string& name : names) {
    if (name != (field++)->first) return false;
  }
  return true;
}

}  // namespace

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
  auto netStats = Read(scrape, "net/netstat");
  if (!netStats) {
    logger_.Error("couldn't get netstats", {{"error", netStats.error()}});
    sink.ReportFailure();
    return;
  }
  auto snmpStats = Read(scrape, "net/snmp");
  if (!snmpStats) {
    logger_.Error("couldn't get SNMP stats", {{"error", snmpStats.error()}});
    sink.ReportFailure();
    return;
  }
  auto snmp6Stats = Read(scrape, "net/snmp6");
  if (!snmp6Stats) {
    logger_.Error("couldn't get SNMP6 stats", {{"error", snmp6Stats.error()}});
    sink.ReportFailure();
    return;
  }
  // Whole protocols are replaced, never merged field by field.
  kernel::ProtocolTable& merged = *netStats;
  for (auto& [protocol, fields] : *snmpStats) merged.insert_or_assign(protocol, std::move(fields));
  for (auto& [protocol, fields] : *snmp6Stats) merged.insert_or_assign(protocol, std::move(fields));

  util::MutexLock lock(&choicesMutex_);
  for (const auto& [protocol, fields] : merged) {
    const std::vector<prom::DescPtr>& descs = ChoicesFor(protocol, fields);
    size_t i = 0;
    for (const auto& [field, raw] : fields) {
      const prom::DescPtr& desc = descs[i++];
      // Parsed before the pattern test, so an unselected bad value is reported too.
      auto value = util::ParseDouble(raw);
      if (!value) {
        logger_.Error("invalid value in netstats", {{"value", raw}, {"error", value.error()}});
        sink.ReportFailure();
        continue;
      }
      if (desc) SendMetric(sink, logger_, desc, prom::ValueType::kUntyped, *value);
    }
  }
}

util::Result<kernel::ProtocolTable> NetStatCollector::Read(Scrape& scrape,
                                                           std::string_view relative) const {
  auto file = scrape.OpenProcFile(procRoot_, relative);
  if (relative != "net/snmp6") {
    if (!file) return file.error();
    return kernel::GetNetStats(*file);
  }
  // A kernel without IPv6 has no snmp6.
  if (!file) {
    if (util::IsNotExist(file.error())) return kernel::ProtocolTable{};
    return file.error();
  }
  return kernel::GetSnmp6Stats(*file);
}

const std::vector<prom::DescPtr>& NetStatCollector::ChoicesFor(const std::string& protocol,
                                                               const kernel::FieldMap& fields) {
  auto it = choices_.find(protocol);
  if (it != choices_.end() && SameNames(it->second.names, fields)) return it->second.descs;
  if (it == choices_.end()) {
    // Only a kernel that invented protocols at every read could fill it; start again then.
    constexpr size_t kMaxProtocols = 256;
    if (choices_.size() >= kMaxProtocols) choices_.clear();
    it = choices_.try_emplace(protocol).first;
  }
  Choices& choices = it->second;
  choices.names.clear();
  choices.descs.clear();
  std::string key;
  for (const auto& [field, raw] : fields) {
    key.assign(protocol).append("_").append(field);
    prom::DescPtr desc;
    if (fieldPattern_->ok() && RE2::PartialMatch(key, *fieldPattern_)) {
      desc = prom::NewDesc(prom::BuildFqName("node", "netstat", key),
                           fmt::format("Statistic {}{}.", protocol, field), {});
    }
    choices.names.push_back(field);
    choices.descs.push_back(std::move(desc));
  }
  return choices.descs;
}

}  // namespace corvane::collectors
