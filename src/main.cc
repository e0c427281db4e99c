// corvane: exposes the network metrics of this host to Prometheus.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "collectors/arp.h"
#include "collectors/conntrack.h"
#include "collectors/device_filter.h"
#include "collectors/netclass.h"
#include "collectors/netdev.h"
#include "collectors/netstat.h"
#include "collectors/sockstat.h"
#include "corvane/version.h"
#include "exporter/exporter.h"
#include "exporter/scrape_sources.h"
#include "exporter/signal.h"

namespace {

// Every collector, in the fixed order, under the name an operator selects it
// by; set-up registers the selected ones and fills in the device filter that
// the per-device collectors share, and the way netclass reads sysfs. They
// report to the collector logger.
corvane::exporter::ScrapeSources BuildCollectors() {
  namespace collectors = corvane::collectors;
  using corvane::exporter::NamedCollector;
  // Taken before any collector exists, so every scrape uses the same value.
  const int64_t pageSize = collectors::SystemPageSize();
  corvane::exporter::ScrapeSources sources;
  sources.deviceFilter = std::make_shared<collectors::DeviceFilter>();
  sources.sysfsReader = std::make_shared<corvane::kernel::SysfsReader>();
  const auto& logger = corvane::logger::DefaultCollectorLogger();
  sources.collectors.push_back(
      {"arp", std::make_unique<collectors::ArpCollector>(
                  "/proc", logger, corvane::kernel::RtnlConn::Open, sources.deviceFilter)});
  sources.collectors.push_back({"conntrack", std::make_unique<collectors::ConntrackCollector>()});
  sources.collectors.push_back(
      {"netclass", std::make_unique<collectors::NetClassCollector>(
                       "/sys", logger, sources.deviceFilter, sources.sysfsReader)});
  sources.collectors.push_back(
      {"netdev", std::make_unique<collectors::NetDevCollector>(logger, corvane::kernel::DumpLinks,
                                                               sources.deviceFilter)});
  sources.collectors.push_back({"netstat", std::make_unique<collectors::NetStatCollector>()});
  sources.collectors.push_back(
      {"sockstat", std::make_unique<collectors::SockStatCollector>("/proc", logger, pageSize)});
  return sources;
}

std::string BaseName(const char* path) {
  const std::string p = path != nullptr ? path : "corvane";
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  corvane::exporter::IgnoreHangUps();
  corvane::exporter::LimitHeapGrowth();
  corvane::exporter::RaiseOpenFileLimit();
  const corvane::exporter::ProcessEnd end =
      corvane::exporter::Run("corvane", corvane::kVersion, BaseName(argv[0]),
                             std::vector<std::string>(argv + 1, argv + argc), BuildCollectors());
  std::fputs(end.stdoutText.c_str(), stdout);
  std::fputs(end.stderrText.c_str(), stderr);
  return end.status;
}
