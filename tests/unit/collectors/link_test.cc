/*
 * Tests the link collector from netlink bytes to finished samples: link kinds and masters, bridge
 * port states and bond membership. Host describes a machine as a table of Link rows, tied together
 * by interface index. Decode encodes a row as attributes and runs the kernel message decoder on
 * them, a Scrape serves the results as a link dump, and Collect flattens the samples into maps.
 * The tests vary the rows, the device filter or the success of the dump.
 */
#include "collectors/link.h"

#include <gtest/gtest.h>
#include <linux/if_bonding.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/link_messages.h"
#include "netlink_bytes.h"
#include "prom/metric.h"
#include "recording_logger.h"

namespace corvane::collectors {
namespace {

using namespace kernel::testbytes;
using test::RecordingLogger;

// One link message as the kernel's dump sends it: the name, the master when
// given, and IFLA_LINKINFO with its kind, data, slave kind and slave data.
struct Link {
  int32_t index;
  std::string name;
  // The index of the bridge or bond row this link belongs to; a row without one sends no
  // IFLA_MASTER.
  std::optional<uint32_t> master;
  std::string kind;
  // Already encoded attributes, without the enclosing IFLA_INFO_DATA header, which Decode adds.
  Bytes data;
  std::string slaveKind;
  Bytes slaveData;
};

kernel::LinkMessage Decode(const Link& l) {
  // The kernel sends the interface name with its terminating NUL, so one is appended here.
  Bytes attrs = Attr(IFLA_IFNAME, Text(l.name + std::string(1, '\0')));
  attrs = Concat({attrs, Attr(IFLA_MTU, U32(1500))});
  if (l.master) attrs = Concat({attrs, Attr(IFLA_MASTER, U32(*l.master))});
  // The inner attributes are collected first because a nested attribute's header holds the length
  // of its contents. A row that has none, such as lo or eth0, sends no IFLA_LINKINFO at all.
  Bytes info;
  if (!l.kind.empty()) info = Concat({info, Attr(IFLA_INFO_KIND, Text(l.kind))});
  if (!l.data.empty()) info = Concat({info, Nested(IFLA_INFO_DATA, l.data)});
  if (!l.slaveKind.empty()) info = Concat({info, Attr(IFLA_INFO_SLAVE_KIND, Text(l.slaveKind))});
  if (!l.slaveData.empty()) info = Concat({info, Nested(IFLA_INFO_SLAVE_DATA, l.slaveData)});
  if (!info.empty()) attrs = Concat({attrs, Nested(IFLA_LINKINFO, info)});
  auto link = kernel::DecodeLinkMessage(LinkPayload(l.index, attrs));
  EXPECT_TRUE(link) << link.error().Text();
  return *link;
}

Scrape ScrapeOf(const std::vector<Link>& links) {
  std::vector<kernel::LinkMessage> decoded;
  for (const Link& l : links) decoded.push_back(Decode(l));
  // The lambda keeps its own decoded copy and hands out another on each call, so the rows may be
  // gone by the time the scrape asks.
  return Scrape(nullptr, [decoded](const kernel::LinkSelector&, size_t) {
    kernel::LinkDump dump;
    dump.links = decoded;
    return util::Result<kernel::LinkDump>(std::move(dump));
  });
}

// The state sits between two other attributes, so it must be found by its type and not by its
// position.
Bytes Port(uint8_t state) {
  return Concat({Attr(IFLA_BRPORT_PRIORITY, U16(32)), Attr(IFLA_BRPORT_STATE, U8(state)),
                 Attr(IFLA_BRPORT_COST, U32(2))});
}

// Both status values count from the good state: BOND_STATE_ACTIVE and BOND_LINK_UP are 0. The
// backup metric thus keeps the sense of the state, 1 for a backup, while the mii_up metric inverts
// it, so 0 on the wire becomes 1.
Bytes Member(uint8_t state, uint8_t mii, uint32_t failures) {
  return Concat({Attr(IFLA_BOND_SLAVE_STATE, U8(state)), Attr(IFLA_BOND_SLAVE_MII_STATUS, U8(mii)),
                 Attr(IFLA_BOND_SLAVE_LINK_FAILURE_COUNT, U32(failures)),
                 Attr(IFLA_BOND_SLAVE_QUEUE_ID, U16(0))});
}

// The bond's own data, as bond_fill_info begins it: the collector reads only its kind.
Bytes BondData() {
  return Concat({Attr(IFLA_BOND_MODE, U8(BOND_MODE_ACTIVEBACKUP)),
                 Attr(IFLA_BOND_ACTIVE_SLAVE, U32(6)), Attr(IFLA_BOND_MIIMON, U32(100))});
}

// A host with a bridge of two ports, an active-backup bond of two members
// (one failing) and a bond without members.
std::vector<Link> Host() {
  // The third column refers to the first: p0 and p1 name index 2, br0, and m0 and m1 name index 5,
  // bond0. No row names index 8, which makes bond1 the bond without members. New rows need an
  // unused index, or a master could resolve to the wrong device.
  return {
      {1, "lo", {}, "", {}, "", {}},
      {2, "br0", {}, "bridge", Attr(IFLA_BR_STP_STATE, U32(1)), "", {}},
      {3, "p0", 2, "veth", {}, "bridge", Port(BR_STATE_FORWARDING)},
      {4, "p1", 2, "veth", {}, "bridge", Port(BR_STATE_LISTENING)},
      {5, "bond0", {}, "bond", BondData(), "", {}},
      {6, "m0", 5, "veth", {}, "bond", Member(BOND_STATE_ACTIVE, BOND_LINK_UP, 2)},
      {7, "m1", 5, "veth", {}, "bond", Member(BOND_STATE_BACKUP, BOND_LINK_DOWN, 5)},
      {8, "bond1", {}, "bond", BondData(), "", {}},
      {9, "eth0", {}, "", {}, "", {}},
  };
}

// "name{label values}" -> value, and each family's type.
struct Collected {
  std::map<std::string, double> series;
  std::map<std::string, prom::ValueType> types;
  bool failed = false;
};

Collected Collect(LinkCollector& collector, Scrape& scrape) {
  prom::MetricSink sink;
  collector.Collect(scrape, sink);
  Collected out;
  out.failed = sink.Failed();
  const prom::Samples& samples = sink.Collected();
  for (const prom::ConstMetric& m : samples) {
    EXPECT_FALSE(m.invalid);
    const std::string name(samples.DescOf(m).FqName());
    std::string key = name + "{";
    // Empty label values still leave their comma, so "{lo,,,}" is device lo with neither kind nor
    // master.
    for (std::string_view v : samples.LabelValues(m)) key += std::string(v) + ",";
    out.series[key + "}"] = m.value;
    out.types[name] = m.type;
  }
  return out;
}

// The port states are the kernel's own numbers: forwarding is 3 and listening is 1. Of bond0's two
// members only m0 counts as active, since m1 is both a backup and down. A bond without members
// still reports zeros, so bond1 appears with 0 in both bond families.
TEST(LinkCollector, KindsMastersBridgePortsAndBonds) {
  RecordingLogger log;
  LinkCollector collector(log.Logger());
  Scrape scrape = ScrapeOf(Host());
  const Collected got = Collect(collector, scrape);
  EXPECT_FALSE(got.failed);
  EXPECT_EQ(got.series, (std::map<std::string, double>{
                            {"node_network_link_info{lo,,,}", 1},
                            {"node_network_link_info{br0,bridge,,}", 1},
                            {"node_network_link_info{p0,veth,br0,}", 1},
                            {"node_network_link_info{p1,veth,br0,}", 1},
                            {"node_network_link_info{bond0,bond,,}", 1},
                            {"node_network_link_info{m0,veth,bond0,}", 1},
                            {"node_network_link_info{m1,veth,bond0,}", 1},
                            {"node_network_link_info{bond1,bond,,}", 1},
                            {"node_network_link_info{eth0,,,}", 1},
                            {"node_bridge_port_state{br0,p0,}", 3},
                            {"node_bridge_port_state{br0,p1,}", 1},
                            {"node_bonding_slaves{bond0,}", 2},
                            {"node_bonding_active{bond0,}", 1},
                            {"node_bonding_slaves{bond1,}", 0},
                            {"node_bonding_active{bond1,}", 0},
                            {"node_bonding_slave_backup{bond0,m0,}", 0},
                            {"node_bonding_slave_backup{bond0,m1,}", 1},
                            {"node_bonding_slave_mii_up{bond0,m0,}", 1},
                            {"node_bonding_slave_mii_up{bond0,m1,}", 0},
                            {"node_bonding_slave_link_failures_total{bond0,m0,}", 2},
                            {"node_bonding_slave_link_failures_total{bond0,m1,}", 5},
                        }));
  // The map of series compares values only, so the types need checks of their own: link failures
  // accumulate and are a counter, a port state is a gauge.
  EXPECT_EQ(got.types.at("node_bonding_slave_link_failures_total"), prom::ValueType::kCounter);
  EXPECT_EQ(got.types.at("node_bridge_port_state"), prom::ValueType::kGauge);
  EXPECT_TRUE(log.Records().empty());
}

// Devices the filter drops are decoded no further than their name: a bond
// counts the members it keeps, and a kept member still names its master.
TEST(LinkCollector, TheDeviceFilterChoosesDevicesAndMembers) {
  const std::vector<Link> host = Host();
  std::vector<kernel::LinkMessage> decoded;
  auto filter = std::make_shared<DeviceFilter>(*DeviceFilter::New("", "m1|br0|bond1"));
  for (const Link& l : host) {
    kernel::LinkMessage m = Decode(l);
    if (!filter->Keeps(m.name)) {
      // Rebuilds by hand what a filtered dump holds for a dropped device: the index and name,
      // marked nameOnly. The index has to survive, because p0 refers to br0 as 2 and its master
      // label is looked up from that.
      kernel::LinkMessage named;
      named.index = m.index;
      named.name = m.name;
      named.nameOnly = true;
      m = named;
    }
    decoded.push_back(m);
  }
  Scrape scrape(filter, [decoded](const kernel::LinkSelector&, size_t) {
    kernel::LinkDump dump;
    dump.links = decoded;
    return util::Result<kernel::LinkDump>(std::move(dump));
  });
  RecordingLogger log;
  LinkCollector collector(log.Logger(), filter);
  const Collected got = Collect(collector, scrape);
  EXPECT_EQ(got.series.count("node_network_link_info{m1,veth,bond0,}"), 0u);
  EXPECT_EQ(got.series.count("node_network_link_info{br0,bridge,,}"), 0u);
  EXPECT_EQ(got.series.at("node_network_link_info{p0,veth,br0,}"), 1);
  EXPECT_EQ(got.series.at("node_bridge_port_state{br0,p0,}"), 3);
  // Only m0 is left, so the count falls from 2 to 1, while the active count stays 1.
  EXPECT_EQ(got.series.at("node_bonding_slaves{bond0,}"), 1);
  EXPECT_EQ(got.series.at("node_bonding_active{bond0,}"), 1);
  // A bond that is filtered out has no series at all, unlike a kept bond without members, which
  // reports 0. Checking with count instead of at tells the two apart.
  EXPECT_EQ(got.series.count("node_bonding_slaves{bond1,}"), 0u);
}

TEST(LinkCollector, MembersWhoseDataCannotBeDecodedCountAsOneFailure) {
  std::vector<Link> host = Host();
  host.push_back({10, "p2", 2, "veth", {}, "bridge", Attr(IFLA_BRPORT_COST, U32(2))});
  // The state is sent in two bytes where the attribute holds one, so it is present but cannot be
  // decoded. The port added above lacks its state altogether.
  host.push_back({11, "m2", 5, "veth", {}, "bond", Attr(IFLA_BOND_SLAVE_STATE, U16(1))});
  RecordingLogger log;
  LinkCollector collector(log.Logger());
  Scrape scrape = ScrapeOf(host);
  const Collected got = Collect(collector, scrape);
  EXPECT_TRUE(got.failed);
  EXPECT_EQ(got.series.count("node_bridge_port_state{br0,p2,}"), 0u);
  // The undecodable m2 is left out of the count, which stays at 2 instead of rising to 3. The next
  // check shows that p2 loses only its port state and keeps its info series.
  EXPECT_EQ(got.series.at("node_bonding_slaves{bond0,}"), 2);
  EXPECT_EQ(got.series.at("node_network_link_info{p2,veth,br0,}"), 1);
  // Both bad devices share one record, which gives their number and the first one's error. The
  // assertion also stops the test before an empty list is indexed.
  ASSERT_EQ(log.Records().size(), 1u);
  EXPECT_NE(log.Records()[0].find("ERROR couldn't decode bridge port or bond member data"),
            std::string::npos)
      << log.Records()[0];
  EXPECT_NE(log.Records()[0].find("devices=2"), std::string::npos) << log.Records()[0];
  EXPECT_NE(log.Records()[0].find("p2: bridge port data has no state"), std::string::npos)
      << log.Records()[0];
}

TEST(LinkCollector, AFailedLinkDumpIsReported) {
  RecordingLogger log;
  LinkCollector collector(log.Logger());
  Scrape scrape(nullptr, [](const kernel::LinkSelector&, size_t) -> util::Result<kernel::LinkDump> {
    return util::SystemError(ENOBUFS, "netlink receive");
  });
  // Without a dump there must be no series at all, not even zeros, so a failed read cannot pass
  // for a host without links.
  const Collected got = Collect(collector, scrape);
  EXPECT_TRUE(got.failed);
  EXPECT_TRUE(got.series.empty());
}

}  // namespace
}  // namespace corvane::collectors
