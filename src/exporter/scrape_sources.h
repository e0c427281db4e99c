// ScrapeSources: what main builds for scraping before set-up and hands to the
// service: every collector in its fixed order, each under the name an operator
// selects it by, the device filter that the per-device collectors share and
// the way sysfs files are read. Set-up registers the selected collectors and
// fills in the filter and the reader before any scrape; the collectors left
// out are never called.
//
// Thread-safety: owned by set-up; the filter is written only before scrapes begin.
#ifndef CORVANE_EXPORTER_SCRAPE_SOURCES_H_
#define CORVANE_EXPORTER_SCRAPE_SOURCES_H_

#include <memory>
#include <vector>

#include "collectors/device_filter.h"
#include "exporter/registry.h"
#include "kernel/attribute_ring.h"

namespace corvane::exporter {

struct ScrapeSources {
  std::vector<NamedCollector> collectors;
  // Shared with the per-device collectors; keeps every device until set-up.
  std::shared_ptr<collectors::DeviceFilter> deviceFilter;
  // Shared with the netclass collector; plain calls until set-up chooses.
  std::shared_ptr<kernel::SysfsReader> sysfsReader;
};

}  // namespace corvane::exporter

#endif  // CORVANE_EXPORTER_SCRAPE_SOURCES_H_
