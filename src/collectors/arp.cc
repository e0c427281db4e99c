/*
 * Turns the kernel's neighbour table into one gauge per device. Collect takes the link dump and a
 * connection from the scrape, GetTotalArpEntriesRtnl reads the neighbours and builds an
 * index-to-name look-up, and CountArpEntries filters and counts the messages already read. A
 * failed connection or neighbour dump travels up as a Result and is logged in Collect, while a
 * failed link dump only means more single look-ups.
 */
#include "collectors/arp.h"

#include <linux/neighbour.h>
#include <sys/socket.h>

#include <unordered_map>
#include <utility>

#include "collectors/send.h"
#include "kernel/fs_root.h"
#include "kernel/link_messages.h"
#include "kernel/netlink.h"

namespace corvane::collectors {

ArpCollector::ArpCollector(const std::string& procRoot, const logger::CollectorLogger& logger,
                           RtnlOpener openConn, std::shared_ptr<const DeviceFilter> filter)
    : logger_(logger),
      openConn_(std::move(openConn)),
      filter_(filter != nullptr ? std::move(filter) : std::make_shared<const DeviceFilter>()) {
  auto root = kernel::ExamineProcRoot(procRoot);
  if (root) {
    fs_ = std::move(*root);
  } else {
    logger.Error("failed to open procfs", {{"error", root.error()}});
  }
  entries_ = prom::NewDesc(prom::BuildFqName("node", "arp", "entries"), "ARP entries by device",
                           {"device"});
}

std::map<std::string, uint32_t> CountArpEntries(std::span<const kernel::NeighMessage> neighbours,
                                                const LinkNameLookUp& lookUp,
                                                const DeviceFilter& filter) {
  std::map<std::string, uint32_t> counts;
  // Index -> name, or nothing when the look-up failed or the device is not
  // kept; local to one scrape.
  std::unordered_map<int32_t, std::optional<std::string>> names;
  for (const kernel::NeighMessage& neigh : neighbours) {
    // Tested before the name is resolved, so a device with only IPv6 neighbours costs no look-up.
    if (neigh.family != AF_INET) continue;
    auto it = names.find(neigh.ifindex);
    if (it == names.end()) {
      util::Result<std::string> name = lookUp(neigh.ifindex);
      std::optional<std::string> known;
      if (name && filter.Keeps(*name)) known = std::move(*name);
      // A failed or filtered look-up is stored as an empty value, so further entries of that index
      // are skipped without asking again.
      it = names.emplace(neigh.ifindex, std::move(known)).first;
    }
    if (!it->second) continue;
    // The state is a bit mask, hence the test with &. For eth0 with one reachable, one stale and
    // one NUD_NOARP entry the count is 2; a device with only NUD_NOARP entries gets no key, so no
    // sample rather than a 0.
    if ((neigh.state & NUD_NOARP) != 0) continue;
    ++counts[*it->second];
  }
  return counts;
}

util::Result<std::map<std::string, uint32_t>> ArpCollector::GetTotalArpEntriesRtnl(
    kernel::RtnlConn& conn, const kernel::LinkDump* links) const {
  auto neighbours = kernel::DumpNeighbours(conn);
  if (!neighbours) return neighbours.error();
  // The views point into the names held by `links`, which must outlive this map.
  std::unordered_map<int32_t, std::string_view> dumped;
  if (links != nullptr) {
    dumped.reserve(links->links.size());
    for (const kernel::LinkMessage& l : links->links) dumped.emplace(l.index, l.name);
  }
  return CountArpEntries(
      *neighbours,
      [&](int32_t index) -> util::Result<std::string> {
        // A device made after the link dump is asked for on its own.
        if (const auto it = dumped.find(index); it != dumped.end()) {
          return std::string(it->second);
        }
        return kernel::LookUpLinkName(conn, index);
      },
      *filter_);
}

Scrape ArpCollector::OwnScrape() const {
  // The opener is captured by copy, so the callback does not refer back to this collector.
  return Scrape(filter_,
                [open = openConn_](const kernel::LinkSelector& decodeInFull,
                                   size_t expectedLinks) -> util::Result<kernel::LinkDump> {
                  auto conn = open();
                  if (!conn) return conn.error();
                  return kernel::DumpLinkMessages(*conn, decodeInFull, expectedLinks);
                });
}

void ArpCollector::Collect(Scrape& scrape, prom::MetricSink& sink) {
  const util::Result<kernel::LinkDump>& links = scrape.Links();
  auto conn = scrape.Route(openConn_);
  // Without the scrape's link dump, each device is asked for on its own.
  auto counts = conn ? GetTotalArpEntriesRtnl(**conn, links ? &*links : nullptr)
                     : util::Result<std::map<std::string, uint32_t>>(conn.error());
  if (!counts) {
    logger_.Error("could not get ARP entries", {{"error", counts.error()}});
    sink.ReportFailure();
    return;
  }
  for (const auto& [device, count] : *counts) {
    SendMetric(sink, logger_, entries_, prom::ValueType::kGauge, static_cast<double>(count),
               {device});
  }
}

}  // namespace corvane::collectors
