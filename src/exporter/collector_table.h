// The collector table: how the service builds each collector an operator
// selects, by the name it is selected by.
//
// config::kCollectors is the one list of the names, in the fixed order in
// which a scrape runs them, with whether each runs by default; the table here
// gives every one of them its factory, in the same order, and the build fails
// when the two differ. BuildCollectors builds the chosen ones, in that order,
// from what they are made of: the device filter that the per-device
// collectors share, where netclass reads from, and the collector logger.
//
// Thread-safety: pure; the collectors built are the caller's.
#ifndef CORVANE_EXPORTER_COLLECTOR_TABLE_H_
#define CORVANE_EXPORTER_COLLECTOR_TABLE_H_

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "collectors/device_filter.h"
#include "collectors/netclass.h"
#include "exporter/registry.h"
#include "logger/collector_logger.h"

namespace corvane::exporter {

// What the collectors are built from.
struct CollectorContext {
  const logger::CollectorLogger& logger;
  std::shared_ptr<const collectors::DeviceFilter> deviceFilter;  // never null
  collectors::NetClassSource netclassSource = collectors::NetClassSource::kNetlink;
  std::string netstatFields;  // empty: the fixed pattern
  int64_t socketsMaxPorts = 256;
  std::string ethtoolInclude;  // empty: every driver statistic
  std::string ethtoolExclude;  // empty: none excluded
};

// The collectors named in `names` (known names, in the fixed order), each
// built once.
std::vector<NamedCollector> BuildCollectors(std::span<const std::string> names,
                                            const CollectorContext& context);

}  // namespace corvane::exporter

#endif  // CORVANE_EXPORTER_COLLECTOR_TABLE_H_
