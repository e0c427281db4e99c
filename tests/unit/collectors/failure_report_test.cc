/*
 * Checks, across the network collectors, which conditions mark a scrape as failed. Each case holds
 * a factory that receives a scratch tree and a logger, arranges files or injected sources, and
 * builds a collector. The factories return closures because the tree and logger exist only inside
 * the test's loop, which makes fresh ones for each case. The loop then collects once and compares
 * the sink's failure flag both with the expected value and with what was logged.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collectors/arp.h"
#include "collectors/conntrack.h"
#include "collectors/netclass.h"
#include "collectors/netdev.h"
#include "collectors/netstat.h"
#include "collectors/qdisc.h"
#include "collectors/sockstat.h"
#include "collectors/softnet.h"
#include "proc_tree.h"
#include "prom/metric.h"
#include "recording_logger.h"

namespace corvane::collectors {
namespace {

using test::ProcTree;
using Make =
    std::function<std::unique_ptr<prom::Metric>(const ProcTree&, const logger::CollectorLogger&)>;

// A link source that hands out these links, or fails.
LinkSource Links(std::vector<std::string> names) {
  // The source owns its names and builds a new list on each call, so it can outlive Links and be
  // asked repeatedly.
  return [names = std::move(names)]() -> util::Result<std::vector<kernel::LinkMessage>> {
    std::vector<kernel::LinkMessage> links;
    for (const std::string& name : names) {
      kernel::LinkMessage& link = links.emplace_back();
      link.name = name;
      link.hasAttributes = true;
      link.stats64.emplace();
      link.stats64->fill(1);
    }
    return links;
  };
}

// The closure is not mutable, so its captured source is const and gets copied into the collector;
// the factory could therefore be called again.
Make NetDev(LinkSource links) {
  return [links = std::move(links)](const ProcTree&, const logger::CollectorLogger& log) {
    return std::make_unique<NetDevCollector>(log, links);
  };
}

// The sysfs source over a tree arranged so.
Make NetClass(std::function<void(const ProcTree&)> arrange) {
  // Only "class" is made here. The arrange step decides whether "class/net" is a directory, a
  // plain file or missing, which is exactly what several cases differ in.
  return [arrange = std::move(arrange)](const ProcTree& tree, const logger::CollectorLogger& log) {
    tree.MakeDir("class");
    arrange(tree);
    return std::make_unique<NetClassCollector>(tree.Root(), log, nullptr, NetClassSource::kSysfs);
  };
}

// The netlink source: an up device eth0 (index 2), with this link dump, over a
// tree arranged so.
Make NetClassNetlink(std::function<void(const ProcTree&)> arrange, bool dumpFails = false) {
  // The links, link modes and changes are injected, and only the link dump can be made to fail.
  // The collector still gets the tree's root, because some attributes are read from sysfs even
  // with this source.
  return [arrange = std::move(arrange), dumpFails](const ProcTree& tree,
                                                   const logger::CollectorLogger& log) {
    tree.MakeDir("class");
    arrange(tree);
    NetlinkClassSources sources;
    // The result type has to be spelled out: the lambda returns an error on one path and a dump on
    // the other, so it could not be deduced.
    sources.links = [dumpFails](const kernel::LinkSelector&,
                                size_t) -> util::Result<kernel::LinkDump> {
      if (dumpFails) return util::SystemError(ENOBUFS, "netlink receive");
      kernel::LinkDump dump;
      kernel::LinkMessage& link = dump.links.emplace_back();
      link.name = "eth0";
      link.index = 2;
      link.hasAttributes = true;
      link.deviceFlags = 1;  // IFF_UP
      link.allmulti = 0;
      return dump;
    };
    sources.linkModes = [] { return kernel::LinkModesDump(); };
    sources.changes = [] { return kernel::LinkChanges{{}, true}; };
    return std::make_unique<NetClassCollector>(tree.Root(), log, nullptr, NetClassSource::kNetlink,
                                               std::move(sources));
  };
}

// The tree goes unused and the opener is the part that varies. With RtnlConn::Open the collector
// talks to the running kernel, so that case depends on the host allowing a netlink socket.
Make Arp(RtnlOpener open) {
  return [open = std::move(open)](const ProcTree&, const logger::CollectorLogger& log) {
    return std::make_unique<ArpCollector>("/proc", log, open);
  };
}

// A conntrack tree with these three files; nothing leaves one out.
Make Conntrack(std::optional<std::string> count, std::optional<std::string> max,
               std::optional<std::string> stat) {
  // The directories are made even when every file is left out, so a case tests a missing file and
  // not a missing parent. Capturing by copy lets the closure own the texts after Conntrack
  // returns.
  return [=](const ProcTree& tree, const logger::CollectorLogger& log) {
    tree.MakeDir("sys/net/netfilter");
    tree.MakeDir("net/stat");
    if (count) tree.Write("sys/net/netfilter/nf_conntrack_count", *count);
    if (max) tree.Write("sys/net/netfilter/nf_conntrack_max", *max);
    if (stat) tree.Write("net/stat/nf_conntrack", *stat);
    return std::make_unique<ConntrackCollector>(tree.Root(), log);
  };
}

// A netstat tree with these three files; nothing leaves one out.
Make NetStat(std::optional<std::string> netstat, std::optional<std::string> snmp,
             std::optional<std::string> snmp6) {
  return [=](const ProcTree& tree, const logger::CollectorLogger& log) {
    tree.MakeDir("net");
    if (netstat) tree.Write("net/netstat", *netstat);
    if (snmp) tree.Write("net/snmp", *snmp);
    if (snmp6) tree.Write("net/snmp6", *snmp6);
    return std::make_unique<NetStatCollector>(tree.Root(), kDefaultNetStatFieldPattern, log);
  };
}

// A sockstat tree with these two files below `root` ("" for the tree's own).
Make SockStat(std::optional<std::string> v4, std::optional<std::string> v6, std::string root = "") {
  return [=](const ProcTree& tree, const logger::CollectorLogger& log) {
    tree.MakeDir("net");
    if (v4) tree.Write("net/sockstat", *v4);
    if (v6) tree.Write("net/sockstat6", *v6);
    // The files above always go below the tree's own root. A case that passes "none" points the
    // collector at a directory nobody created, so the proc root itself is missing although a valid
    // sockstat file was written.
    return std::make_unique<SockStatCollector>(root.empty() ? tree.Root() : tree.Path(root), log,
                                               4096);
  };
}

// A softnet_stat file of this text, or none.
Make Softnet(std::optional<std::string> text) {
  return [=](const ProcTree& tree, const logger::CollectorLogger& log) {
    tree.MakeDir("net");
    if (text) tree.Write("net/softnet_stat", *text);
    return std::make_unique<SoftnetCollector>(tree.Root(), log);
  };
}

// As with Arp, no files are involved: the case either opens a real netlink socket or gets the
// error from its opener.
Make Qdisc(RtnlOpener open) {
  return [open = std::move(open)](const ProcTree&, const logger::CollectorLogger& log) {
    return std::make_unique<QdiscCollector>(log, open);
  };
}

// The flag goes up exactly where a collector logs a failure of its source at
// error level: never for a source that is merely absent, nor for a sample
// dropped as invalid, though that too is logged at error level.
TEST(CollectorFailure, RaisedWhereTheSourceFailsAndOnlyThere) {
  // Small well-formed files that the cases share, so that a failing case differs from a good one
  // only in the file it is about. In the first two, a line of field names is followed by a line of
  // values under the same prefix.
  const std::string netstat = "TcpExt: ListenDrops\nTcpExt: 4\n";
  const std::string snmp = "Udp: NoPorts\nUdp: 1\n";
  const std::string sockstat = "sockets: used 16\nTCP: inuse 5\n";
  struct Case {
    std::string name;
    Make make;
    bool failed;
  };
  // The malformed texts each break one rule: "Ip: a" has names but no line of values, "TCP:" has
  // no pairs, "TCP6: inuse 1 " ends in a space, and nine softnet columns are too few where
  // thirteen pass. The byte 0xff never occurs in UTF-8, so a device name with it costs samples but
  // is no failure of the source.
  const std::vector<Case> cases = {
      {"netdev: all well", NetDev(Links({"eth0"})), false},
      {"netdev: the link dump fails",
       NetDev([]() -> util::Result<std::vector<kernel::LinkMessage>> {
         return util::SystemError(ENOBUFS, "netlink receive");
       }),
       true},
      {"netdev: a device name that is not UTF-8", NetDev(Links({"bad\xff", "eth0"})), false},
      {"netclass: all well",
       NetClass([](const ProcTree& t) { t.Write("class/net/eth0/operstate", "up\n"); }), false},
      {"netclass: class/net is a file",
       NetClass([](const ProcTree& t) { t.Write("class/net", ""); }), true},
      {"netclass: class/net is missing", NetClass([](const ProcTree&) {}), false},
      {"netclass: a device that vanished", NetClass([](const ProcTree& t) {
         t.MakeDir("class/net");
         // The link's target is never created. The directory listing therefore shows the device,
         // but nothing below it can be opened, just as when an interface disappears between the
         // listing and the reads.
         std::filesystem::create_symlink("../../devices/gone", t.Path("class/net/gone"));
       }),
       false},
      {"netclass: a device name that is not UTF-8",
       NetClass([](const ProcTree& t) { t.Write("class/net/bad\xff/operstate", "up\n"); }), false},
      {"netclass via netlink: all well",
       NetClassNetlink([](const ProcTree& t) { t.Write("class/net/eth0/ifindex", "2\n"); }), false},
      {"netclass via netlink: the link dump fails", NetClassNetlink([](const ProcTree&) {}, true),
       true},
      {"netclass via netlink: class/net is missing", NetClassNetlink([](const ProcTree&) {}),
       false},
      {"netclass via netlink: a sysfs-only file fails with EIO",
       NetClassNetlink([](const ProcTree& t) {
         t.Write("class/net/eth0/ifindex", "2\n");
         // Opening this link succeeds, but a read at offset 0 fails with EIO because address 0 is
         // not mapped in the process. That gives a real read error, distinct from a file that is
         // merely absent.
         std::filesystem::create_symlink("/proc/self/mem", t.Path("class/net/eth0/dev_id"));
       }),
       true},
      {"arp: all well", Arp(kernel::RtnlConn::Open), false},
      {"arp: the socket cannot be opened",
       Arp([]() -> util::Result<kernel::RtnlConn> { return util::SystemError(EACCES, "socket"); }),
       true},
      {"conntrack: all well", Conntrack("3\n", "10\n", "h\n"), false},
      {"conntrack: not loaded", Conntrack({}, {}, {}), false},
      {"conntrack: a count that is not a number", Conntrack("", "10\n", "h\n"), true},
      {"conntrack: a bad statistics line", Conntrack("3\n", "10\n", "h\n0 0\n"), true},
      {"netstat: all well", NetStat(netstat, snmp, "Ip6InOctets 1\n"), false},
      {"netstat: snmp6 missing", NetStat(netstat, snmp, {}), false},
      {"netstat: netstat missing", NetStat({}, snmp, {}), true},
      {"netstat: snmp malformed", NetStat(netstat, "Ip: a\n", {}), true},
      {"netstat: a value that is not a number", NetStat(netstat, "Udp: NoPorts\nUdp: x\n", {}),
       true},
      {"sockstat: all well", SockStat(sockstat, "TCP6: inuse 4\n"), false},
      {"sockstat: both files missing", SockStat({}, {}), false},
      {"sockstat: the proc root missing", SockStat(sockstat, {}, "none"), true},
      {"sockstat: IPv4 malformed", SockStat("TCP:\n", {}), true},
      {"sockstat: IPv6 malformed", SockStat(sockstat, "TCP6: inuse 1 \n"), true},
      {"softnet: all well", Softnet("0 0 0 0 0 0 0 0 0 0 0 0 0\n"), false},
      {"softnet: missing", Softnet({}), false},
      {"softnet: a line of nine columns", Softnet("0 0 0 0 0 0 0 0 0\n"), true},
      {"qdisc: all well", Qdisc(kernel::RtnlConn::Open), false},
      {"qdisc: the socket cannot be opened", Qdisc([]() -> util::Result<kernel::RtnlConn> {
         return util::SystemError(EACCES, "socket");
       }),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcTree tree;
    test::RecordingLogger log;
    // The tree and the log are declared first, so they are destroyed after the collector that uses
    // them.
    const std::unique_ptr<prom::Metric> collector = c.make(tree, log.Logger());
    log.Clear();  // only the scrape's own records count
    prom::MetricSink sink;
    collector->Collect(sink);
    EXPECT_EQ(sink.Failed(), c.failed);

    // The flag agrees with the log: raised exactly when an error record other
    // than a dropped sample was written.
    bool sourceFailureLogged = false;
    for (const std::string& r : log.Records()) {
      // Searching backwards from position 0 is a prefix test. For the "bad\xff" device, the record
      // of the dropped sample passes the first test and is ruled out by the second, so it does not
      // count as a source failure.
      if (r.rfind("ERROR ", 0) == 0 && r.rfind("ERROR dropping invalid metric", 0) != 0) {
        sourceFailureLogged = true;
      }
    }
    EXPECT_EQ(sink.Failed(), sourceFailureLogged);
  }
}

}  // namespace
}  // namespace corvane::collectors
