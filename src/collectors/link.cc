/*
 * Sends link, bridge port and bond samples from the scrape's link dump. Collect first maps every
 * index to its name, so that a master can be named wherever it stands in the dump. It then walks
 * the links, sending what each yields alone and gathering bond members under their master's index.
 * Bond totals follow in a last loop, because they are known only once all links were seen.
 * Decoding failures are tallied on the way and reported once at the end.
 */
#include "collectors/link.h"

#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collectors/send.h"
#include "kernel/link_info.h"

namespace corvane::collectors {
namespace {

// The name is a view into the link dump, so a Member must not outlive it.
struct Member {
  std::string_view name;
  kernel::BondMember state;
};

// Members that could not be decoded, and the first cause.
struct Failures {
  size_t devices = 0;
  std::optional<util::Error> first;

  // Only the first call sets `first`, so it holds a value whenever `devices` is above 0; Collect
  // dereferences it on that ground.
  void Add(util::Error e) {
    if (devices++ == 0) first = std::move(e);
  }
};

}  // namespace

LinkCollector::LinkCollector(const logger::CollectorLogger& logger,
                             std::shared_ptr<const DeviceFilter> filter)
    : logger_(logger),
      filter_(filter != nullptr ? std::move(filter) : std::make_shared<const DeviceFilter>()) {
  // Label values are matched by position: the order of names in each descriptor must be that of
  // the values Collect passes.
  infoDesc_ = prom::NewDesc("node_network_link_info",
                            "The device's link kind (IFLA_INFO_KIND, empty for a physical "
                            "device) and master device (empty when none), value is always 1.",
                            {"device", "kind", "master"});
  portStateDesc_ = prom::NewDesc("node_bridge_port_state",
                                 "Spanning-tree state of the bridge port: 0 disabled, 1 "
                                 "listening, 2 learning, 3 forwarding, 4 blocking.",
                                 {"bridge", "port"});
  slavesDesc_ = prom::NewDesc("node_bonding_slaves", "Members of the bond.", {"master"});
  activeDesc_ = prom::NewDesc("node_bonding_active", "Members of the bond whose MII status is up.",
                              {"master"});
  backupDesc_ =
      prom::NewDesc("node_bonding_slave_backup",
                    "Whether the bond member is a backup (1) or active (0).", {"master", "slave"});
  miiUpDesc_ = prom::NewDesc("node_bonding_slave_mii_up",
                             "Whether the bond member's MII status is up (1) or not (0).",
                             {"master", "slave"});
  failuresDesc_ = prom::NewDesc("node_bonding_slave_link_failures_total",
                                "Link failures of the bond member.", {"master", "slave"});
}

void LinkCollector::Collect(Scrape& scrape, prom::MetricSink& sink) {
  const util::Result<kernel::LinkDump>& dumped = scrape.Links();
  if (!dumped) {
    logger_.Error("couldn't get links", {{"error", dumped.error()}});
    sink.ReportFailure();
    return;
  }
  const std::vector<kernel::LinkMessage>& links = dumped->links;
  // Every link's name is decoded, the filter's choice or not.
  std::unordered_map<int32_t, std::string_view> names;
  names.reserve(links.size());
  for (const kernel::LinkMessage& link : links) names.insert_or_assign(link.index, link.name);
  // Gives an empty name both for no master and for an index that the dump does not hold.
  const auto nameOf = [&](std::optional<uint32_t> index) -> std::string_view {
    if (!index) return {};
    const auto it = names.find(static_cast<int32_t>(*index));
    return it == names.end() ? std::string_view() : it->second;
  };

  std::map<int32_t, std::vector<Member>> bonds;  // by the bond's index
  Failures failures;
  for (const kernel::LinkMessage& link : links) {
    if (link.nameOnly || !filter_->Keeps(link.name)) continue;
    const std::string_view kind = link.linkInfo ? std::string_view(link.linkInfo->kind) : "";
    const std::string_view master = nameOf(link.master);
    SendMetric(sink, logger_, infoDesc_, prom::ValueType::kGauge, 1, {link.name, kind, master});
    // Makes a bond without members report 0, and leaves alone members gathered from links dumped
    // before their bond.
    if (kind == kernel::kBondKind) bonds.try_emplace(link.index);
    // Past this line `link.master` has a value, which the dereference below needs.
    if (!link.linkInfo || master.empty()) continue;

    const kernel::LinkInfo& info = *link.linkInfo;
    // The slave kind tells what the link is enslaved to, not what it is: a veth in a bridge has
    // kind "veth" and slave kind "bridge".
    if (info.slaveKind == kernel::kBridgeKind) {
      auto port = kernel::DecodeBridgePort(info.slaveData);
      if (!port) {
        failures.Add(util::Wrap(port.error(), "{}: {}", link.name, port.error()));
        continue;
      }
      SendMetric(sink, logger_, portStateDesc_, prom::ValueType::kGauge, port->state,
                 {master, link.name});
    } else if (info.slaveKind == kernel::kBondKind) {
      auto member = kernel::DecodeBondMember(info.slaveData);
      if (!member) {
        failures.Add(util::Wrap(member.error(), "{}: {}", link.name, member.error()));
        continue;
      }
      // Creates the entry if the bond comes later in the dump or the filter dropped it.
      bonds[static_cast<int32_t>(*link.master)].push_back({link.name, *member});
    }
  }

  for (const auto& [index, members] : bonds) {
    const std::string_view bond = nameOf(static_cast<uint32_t>(index));
    if (bond.empty()) continue;
    size_t active = 0;
    for (const Member& m : members) {
      // Counts by MII status, not by role: with one active and one backup member, both up, slaves
      // and active are both 2.
      if (m.state.miiUp) ++active;
      SendMetric(sink, logger_, backupDesc_, prom::ValueType::kGauge, m.state.backup ? 1 : 0,
                 {bond, m.name});
      SendMetric(sink, logger_, miiUpDesc_, prom::ValueType::kGauge, m.state.miiUp ? 1 : 0,
                 {bond, m.name});
      // A member without a failure count gets no sample, rather than a 0.
      if (m.state.linkFailures) {
        SendMetric(sink, logger_, failuresDesc_, prom::ValueType::kCounter, *m.state.linkFailures,
                   {bond, m.name});
      }
    }
    SendMetric(sink, logger_, slavesDesc_, prom::ValueType::kGauge,
               static_cast<double>(members.size()), {bond});
    SendMetric(sink, logger_, activeDesc_, prom::ValueType::kGauge, static_cast<double>(active),
               {bond});
  }

  if (failures.devices > 0) {
    logger_.Error("couldn't decode bridge port or bond member data",
                  {{"devices", failures.devices}, {"error", *failures.first}});
    sink.ReportFailure();
  }
}

}  // namespace corvane::collectors
