/*
 * Turns collector names into built collectors. A constant table pairs each name with a small
 * factory function, and a compile-time check compares it with config::kCollectors entry by entry,
 * so a new collector has to be added to both at the same position. BuildCollectors walks the
 * table, not the request, and calls the factory of each entry whose name was asked for. The
 * factories translate the shared CollectorContext into the arguments of each constructor and fix
 * the /proc and /sys roots.
 */
#include "exporter/collector_table.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "collectors/arp.h"
#include "collectors/conntrack.h"
#include "collectors/ethtool.h"
#include "collectors/link.h"
#include "collectors/netclass.h"
#include "collectors/netdev.h"
#include "collectors/netstat.h"
#include "collectors/qdisc.h"
#include "collectors/sockets.h"
#include "collectors/sockstat.h"
#include "collectors/softnet.h"
#include "config/scrape_selection.h"
#include "kernel/link_messages.h"
#include "kernel/netlink.h"

namespace corvane::exporter {
namespace {

using Factory = std::unique_ptr<collectors::Collector> (*)(const CollectorContext&);

// A view of a literal and a plain function pointer, so that the whole table can be a compile-time
// constant.
struct Entry {
  std::string_view name;
  Factory make;
};

// Passes the function RtnlConn::Open itself, not a connection; the factory opens nothing.
std::unique_ptr<collectors::Collector> MakeArp(const CollectorContext& c) {
  return std::make_unique<collectors::ArpCollector>("/proc", c.logger, kernel::RtnlConn::Open,
                                                    c.deviceFilter);
}

std::unique_ptr<collectors::Collector> MakeConntrack(const CollectorContext& c) {
  return std::make_unique<collectors::ConntrackCollector>("/proc", c.logger);
}

std::unique_ptr<collectors::Collector> MakeNetClass(const CollectorContext& c) {
  return std::make_unique<collectors::NetClassCollector>("/sys", c.logger, c.deviceFilter,
                                                         c.netclassSource);
}

std::unique_ptr<collectors::Collector> MakeNetDev(const CollectorContext& c) {
  return std::make_unique<collectors::NetDevCollector>(c.logger, kernel::DumpLinks, c.deviceFilter);
}

std::unique_ptr<collectors::Collector> MakeNetStat(const CollectorContext& c) {
  // An empty setting selects the built-in pattern; any other text replaces that pattern whole and
  // adds nothing to it.
  const std::string_view pattern =
      c.netstatFields.empty() ? collectors::kDefaultNetStatFieldPattern : c.netstatFields;
  return std::make_unique<collectors::NetStatCollector>("/proc", pattern, c.logger);
}

std::unique_ptr<collectors::Collector> MakeSockStat(const CollectorContext& c) {
  return std::make_unique<collectors::SockStatCollector>("/proc", c.logger);
}

std::unique_ptr<collectors::Collector> MakeSoftnet(const CollectorContext& c) {
  return std::make_unique<collectors::SoftnetCollector>("/proc", c.logger);
}

std::unique_ptr<collectors::Collector> MakeQdisc(const CollectorContext& c) {
  return std::make_unique<collectors::QdiscCollector>(c.logger, kernel::RtnlConn::Open,
                                                      c.deviceFilter);
}

// Gets no device filter, so the operator's choice of devices does not reach this collector through
// the context.
std::unique_ptr<collectors::Collector> MakeSockets(const CollectorContext& c) {
  return std::make_unique<collectors::SocketsCollector>(c.logger, c.socketsMaxPorts);
}

std::unique_ptr<collectors::Collector> MakeEthtool(const CollectorContext& c) {
  return std::make_unique<collectors::EthtoolCollector>(c.logger, c.deviceFilter, c.ethtoolInclude,
                                                        c.ethtoolExclude);
}

std::unique_ptr<collectors::Collector> MakeLink(const CollectorContext& c) {
  return std::make_unique<collectors::LinkCollector>(c.logger, c.deviceFilter);
}

// The size comes from config::kCollectors. An entry too many does not compile; one too few leaves
// a last entry with an empty name and a null factory, which the check below refuses.
constexpr std::array<Entry, config::kCollectors.size()> kFactories = {{
    {"arp", MakeArp},
    {"conntrack", MakeConntrack},
    {"netclass", MakeNetClass},
    {"netdev", MakeNetDev},
    {"netstat", MakeNetStat},
    {"sockstat", MakeSockStat},
    {"softnet", MakeSoftnet},
    {"qdisc", MakeQdisc},
    {"sockets", MakeSockets},
    {"ethtool", MakeEthtool},
    {"link", MakeLink},
}};

// Every name of the list has its factory, at its place.
constexpr bool EveryNameHasItsFactory() {
  for (size_t i = 0; i < kFactories.size(); ++i) {
    // Compared by index, so the same names in another order fail as well. With twelve names in
    // config::kCollectors and the eleven entries here, index 11 holds an empty name and the build
    // stops.
    if (kFactories[i].name != config::kCollectors[i].name || kFactories[i].make == nullptr) {
      return false;
    }
  }
  return true;
}
static_assert(EveryNameHasItsFactory(),
              "config::kCollectors and the factories must name the same collectors in the "
              "same order");

}  // namespace

// The order and repeats of `names` have no effect: {"link", "arp", "arp"} gives arp, then link. A
// name that is not in the table is passed over without an error, so names must be checked before
// this call.
std::vector<NamedCollector> BuildCollectors(std::span<const std::string> names,
                                            const CollectorContext& context) {
  std::vector<NamedCollector> built;
  for (const Entry& e : kFactories) {
    if (std::find(names.begin(), names.end(), e.name) != names.end()) {
      built.push_back({std::string(e.name), e.make(context)});
    }
  }
  return built;
}

}  // namespace corvane::exporter
