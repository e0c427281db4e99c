// corvane: exposes the network metrics of this host to Prometheus.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "collectors/arp.h"
#include "collectors/conntrack.h"
#include "collectors/netclass.h"
#include "collectors/netdev.h"
#include "collectors/netstat.h"
#include "collectors/sockstat.h"
#include "corvane/version.h"
#include "exporter/exporter.h"
#include "exporter/registry.h"
#include "exporter/signal.h"

namespace {

// The collectors, in their fixed order; they report to the collector logger.
void RegisterCollectors(corvane::exporter::Registry& registry) {
  namespace collectors = corvane::collectors;
  // Taken before any collector exists, so every scrape uses the same value.
  const int64_t pageSize = collectors::SystemPageSize();
  registry.Register(std::make_unique<collectors::ArpCollector>());
  registry.Register(std::make_unique<collectors::ConntrackCollector>());
  registry.Register(std::make_unique<collectors::NetClassCollector>());
  registry.Register(std::make_unique<collectors::NetDevCollector>());
  registry.Register(std::make_unique<collectors::NetStatCollector>());
  registry.Register(std::make_unique<collectors::SockStatCollector>(
      "/proc", corvane::logger::DefaultCollectorLogger(), pageSize));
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
  RegisterCollectors(corvane::exporter::DefaultRegistry());
  const corvane::exporter::ProcessEnd end =
      corvane::exporter::Run("corvane", corvane::kVersion, BaseName(argv[0]),
                             std::vector<std::string>(argv + 1, argv + argc));
  std::fputs(end.stdoutText.c_str(), stdout);
  std::fputs(end.stderrText.c_str(), stderr);
  return end.status;
}
