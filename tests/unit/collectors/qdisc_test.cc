/*
 * Feeds the queueing discipline collector prepared rtnetlink replies and checks the series, errors
 * and log records it produces. Connections stands in for the socket opener and hands out scripted
 * connections: the first answers the discipline dump, a second the look-ups of devices that the
 * scrape's link dump does not name. CollectFrom runs one scrape and flattens the samples into a
 * map keyed by family and labels. Replies must be scripted in the order the collector asks, as
 * sequence numbers tie each one to its request. The last test talks to the running kernel instead.
 */
#include "collectors/qdisc.h"

#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "netlink_bytes.h"
#include "netlink_conn_peer.h"
#include "prom/gather.h"
#include "prom/metric.h"
#include "qdisc_bytes.h"
#include "recording_logger.h"

namespace corvane::collectors {
namespace {

using kernel::NetlinkConnTestPeer;
using kernel::RtnlConn;
using test::RecordingLogger;
using namespace kernel::testbytes;
using namespace std::string_literals;

constexpr uint32_t kPid = 21;
// Both sequence numbers are starting points: a connection's first request uses the next number.
// The dump is thus answered with 101 and the look-ups with 901 and 902.
constexpr uint32_t kDumpSeq = 100;
constexpr uint32_t kLookUpSeq = 900;

// Hands out the given connections in turn, then refuses.
class Connections {
 public:
  // Taking the connections as a pack lets temporaries be moved into the vector; an initializer
  // list could only copy them.
  template <typename... Conns>
  explicit Connections(Conns&&... conns) {
    (conns_.push_back(std::forward<Conns>(conns)), ...);
  }

  // The returned function captures this, so the Connections object must stay in place and outlive
  // each use of the opener. Once the list is used up, each further call fails with EACCES and
  // Opened() stays the same.
  RtnlOpener Opener() {
    return [this]() -> util::Result<RtnlConn> {
      if (next_ == conns_.size()) return util::SystemError(EACCES, "socket");
      return std::move(conns_[next_++]);
    };
  }
  size_t Opened() const { return next_; }

 private:
  std::vector<RtnlConn> conns_;
  size_t next_ = 0;
};

// The scrape's link dump: these indices and names.
Scrape ScrapeWith(std::vector<std::pair<int32_t, std::string>> links) {
  // links is captured by value because the function is called after ScrapeWith has returned. The
  // selector is ignored: the same links come back whatever is asked for.
  return Scrape(nullptr, [links](const kernel::LinkSelector&, size_t) {
    kernel::LinkDump dump;
    for (const auto& [index, name] : links) {
      kernel::LinkMessage l;
      l.index = index;
      l.name = name;
      dump.links.push_back(l);
    }
    return util::Result<kernel::LinkDump>(std::move(dump));
  });
}

RtnlConn DumpReplying(const std::vector<Bytes>& payloads) {
  Bytes datagram;
  for (const Bytes& p : payloads) {
    // All parts go into one datagram and carry the multi-part flag; the dump ends only with the
    // NLMSG_DONE message added after the loop.
    datagram = Concat({datagram, Message(RTM_NEWQDISC, NLM_F_MULTI, kDumpSeq + 1, kPid, p)});
  }
  datagram = Concat({datagram, Message(NLMSG_DONE, NLM_F_MULTI, kDumpSeq + 1, kPid, U32(0))});
  return NetlinkConnTestPeer::Rtnl(kPid, kDumpSeq, {{datagram}});
}

// "<family>{device,kind,handle,parent}" -> value.
struct Collected {
  std::map<std::string, double> values;
  std::vector<std::string> gatherErrors;
  bool failed = false;
};

Collected CollectFrom(QdiscCollector& c, Scrape& scrape) {
  prom::MetricSink sink;
  c.Collect(scrape, sink);
  Collected out;
  out.failed = sink.Failed();
  const prom::Samples& samples = sink.Collected();
  for (const prom::ConstMetric& m : samples) {
    std::string key = samples.DescOf(m).FqName() + "{";
    for (std::string_view v : samples.LabelValues(m)) key += std::string(v) + ",";
    // Turns the comma after the last label into the closing brace. This relies on at least one
    // label; without any it would overwrite the opening brace.
    key.back() = '}';
    out.values[key] = m.value;
  }
  // Has to come after the loop, since TakeSamples hands the samples over. The map alone cannot
  // show a repeated series, because a later value overwrites an earlier one with the same key.
  for (const util::Error& e : prom::Organize(sink.TakeSamples()).errors) {
    out.gatherErrors.push_back(e.Text());
  }
  return out;
}

TEST(QdiscCollector, NamesFiltersAndOneSeriesPerDiscipline) {
  // The two trailing bytes are too few for a netlink attribute header, which takes four. Index 3
  // is veth9 in the link dump, so the filter must act before the attributes are read.
  const Bytes broken = TcMsg(3, 0, TC_H_ROOT, Concat({Kind("noqueue"), Bytes{1, 0}}));
  Connections conns(
      DumpReplying({
          Qdisc(1, 0, TC_H_ROOT, "noqueue", 0, 0, 0),
          Qdisc(2, 0x10000, TC_H_ROOT, "mq", 300, 3, 1),
          Qdisc(2, 0, 0x10001, "pfifo_fast", 100, 1, 1),
          Qdisc(2, 0, 0x10002, "pfifo_fast", 200, 2, 0),
          broken,                                            // veth9: excluded, never decoded
          Qdisc(7, 0x80010000, TC_H_ROOT, "tbf", 70, 7, 0),  // made after the link dump
          Qdisc(8, 0, TC_H_ROOT, "noqueue", 0, 0, 0),        // gone before its look-up
          Qdisc(2, 0, 0x10001, "pfifo_fast", 999, 9, 9),     // sent twice by a racing dump
          Qdisc(7, 0xffff0000, TC_H_INGRESS, "ingress", 5, 1, 0),
      }),
      NetlinkConnTestPeer::Rtnl(
          kPid, kLookUpSeq,
          {{Message(RTM_NEWLINK, 0, kLookUpSeq + 1, kPid,
                    LinkPayload(7, Attr(IFLA_IFNAME, Text("new0\0"s))))},
           {Message(NLMSG_ERROR, 0, kLookUpSeq + 2, kPid,
                    Concat({U32(static_cast<uint32_t>(-ENODEV)),
                            Message(RTM_GETLINK, NLM_F_REQUEST, kLookUpSeq + 2, kPid, {})}))}}));
  auto filter = DeviceFilter::New("", "veth.*");
  ASSERT_TRUE(filter);
  RecordingLogger log;
  QdiscCollector c(log.Logger(), conns.Opener(), std::make_shared<const DeviceFilter>(*filter));
  // Indices 7 and 8 are left out on purpose, which forces a look-up for each. The first is
  // answered with the name new0, the second with ENODEV, and the discipline on index 8 is then
  // skipped without failing the scrape.
  Scrape scrape = ScrapeWith({{1, "lo"}, {2, "eth0"}, {3, "veth9"}});
  const Collected got = CollectFrom(c, scrape);

  EXPECT_FALSE(got.failed);
  EXPECT_EQ(got.gatherErrors, std::vector<std::string>{});
  std::map<std::string, double> bytes, drops;
  for (const auto& [key, value] : got.values) {
    // Both family names are 22 characters long, so the cut leaves just the label part. Handles
    // print as major and minor in hexadecimal: 0x10000 becomes 1:, parent 0x10001 becomes 1:1 and
    // 0x80010000 becomes 8001:. The repeated pfifo_fast entry must still show 100, not 999.
    if (key.starts_with("node_qdisc_bytes_total")) bytes[key.substr(22)] = value;
    if (key.starts_with("node_qdisc_drops_total")) drops[key.substr(22)] = value;
  }
  EXPECT_EQ(bytes, (std::map<std::string, double>{
                       {"{eth0,mq,1:,root}", 300},
                       {"{eth0,pfifo_fast,0:,1:1}", 100},
                       {"{eth0,pfifo_fast,0:,1:2}", 200},
                       {"{lo,noqueue,0:,root}", 0},
                       {"{new0,ingress,ffff:,ffff:fff1}", 5},
                       {"{new0,tbf,8001:,root}", 70},
                   }));
  EXPECT_EQ(drops.at("{eth0,mq,1:,root}"), 1);
  // Seven families of six disciplines.
  EXPECT_EQ(got.values.size(), 7u * 6);
  EXPECT_EQ(got.values.at("node_qdisc_packets_total{new0,tbf,8001:,root}"), 7);
  EXPECT_EQ(got.values.at("node_qdisc_current_queue_length{lo,noqueue,0:,root}"), 0);

  // Index 7 was looked up once, index 8 once, over one second connection: a
  // second look-up of 7 would have had the answer meant for 8.
  EXPECT_EQ(conns.Opened(), 2u);
  EXPECT_EQ(log.Records(), std::vector<std::string>{
                               "DEBUG qdiscs listed twice in one dump, keeping the first count=1"});
}

TEST(QdiscCollector, ValuesTheMessageLacksHaveNoSample) {
  // The old statistics structure fills six of the seven families. The seventh must be absent, not
  // zero, and the differing numbers would reveal a value placed in the wrong family.
  Connections conns(DumpReplying({
      TcMsg(1, 0, TC_H_ROOT, Concat({Kind("noqueue"), OldStats(10, 1, 2, 3, 4, 5)})),
  }));
  QdiscCollector c(logger::DefaultCollectorLogger(), conns.Opener());
  Scrape scrape = ScrapeWith({{1, "lo"}});
  const Collected got = CollectFrom(c, scrape);
  EXPECT_EQ(got.values, (std::map<std::string, double>{
                            {"node_qdisc_bytes_total{lo,noqueue,0:,root}", 10},
                            {"node_qdisc_packets_total{lo,noqueue,0:,root}", 1},
                            {"node_qdisc_drops_total{lo,noqueue,0:,root}", 2},
                            {"node_qdisc_overlimits_total{lo,noqueue,0:,root}", 3},
                            {"node_qdisc_current_queue_length{lo,noqueue,0:,root}", 4},
                            {"node_qdisc_backlog_bytes{lo,noqueue,0:,root}", 5},
                        }));
}

TEST(QdiscCollector, AFailedDumpOrABadMessageEmitsNothing) {
  {
    // The first discipline is well formed, but one bad message fails the whole scrape, so it must
    // not be emitted either.
    Connections conns(DumpReplying({
        Qdisc(1, 0, TC_H_ROOT, "noqueue", 1, 1, 0),
        TcMsg(1, 0x10000, 0x20000, Kind("")),
    }));
    RecordingLogger log;
    QdiscCollector c(log.Logger(), conns.Opener());
    Scrape scrape = ScrapeWith({{1, "lo"}});
    const Collected got = CollectFrom(c, scrape);
    EXPECT_TRUE(got.failed);
    EXPECT_TRUE(got.values.empty());
    EXPECT_EQ(log.Records(),
              std::vector<std::string>{
                  "ERROR could not get qdiscs error=\"rtnetlink QdiscMessage has no kind\""});
  }
  {
    // With no connections the opener refuses the first call, and its EACCES appears in the record
    // as permission denied. The failed link dump adds no record of its own.
    Connections none;
    RecordingLogger log;
    QdiscCollector c(log.Logger(), none.Opener());
    prom::MetricSink sink;
    c.Collect(sink);  // its own scrape: the link dump fails too, over the same opener
    EXPECT_TRUE(sink.Failed());
    EXPECT_TRUE(sink.Collected().Empty());
    EXPECT_EQ(log.Records(), std::vector<std::string>{"ERROR could not get qdiscs "
                                                      "error=\"socket: permission denied\""});
  }
}

// Without the scrape's link dump, every device is looked up by its index.
TEST(QdiscCollector, WithoutTheLinkDumpEachDeviceIsLookedUp) {
  // Both disciplines sit on index 1, so one look-up has to serve them both. Two disciplines in
  // seven families make the 14 samples expected below.
  Connections conns(
      DumpReplying({Qdisc(1, 0, TC_H_ROOT, "noqueue", 0, 0, 0),
                    Qdisc(1, 0xffff0000, TC_H_INGRESS, "clsact", 0, 0, 0)}),
      NetlinkConnTestPeer::Rtnl(kPid, kLookUpSeq,
                                {{Message(RTM_NEWLINK, 0, kLookUpSeq + 1, kPid,
                                          LinkPayload(1, Attr(IFLA_IFNAME, Text("lo\0"s))))}}));
  QdiscCollector c(logger::DefaultCollectorLogger(), conns.Opener());
  Scrape failed(nullptr, [](const kernel::LinkSelector&, size_t) {
    return util::Result<kernel::LinkDump>(util::Error("no links"));
  });
  const Collected got = CollectFrom(c, failed);
  EXPECT_FALSE(got.failed);
  EXPECT_EQ(got.values.size(), 14u);
  // Once: the look-up connection has no answer for a second request.
  EXPECT_EQ(got.values.count("node_qdisc_bytes_total{lo,clsact,ffff:,ffff:fff1}"), 1u);
}

// The kernel of this process: the collector's samples gather cleanly.
TEST(QdiscCollector, TheKernelsDisciplinesGatherCleanly) {
  // Results depend on the machine, so no device or value is expected. The test does need rtnetlink
  // to be available and at least one discipline to exist, since an empty result counts as a
  // failure.
  QdiscCollector c;
  prom::MetricSink sink;
  c.Collect(sink);
  EXPECT_FALSE(sink.Failed());
  EXPECT_FALSE(sink.Collected().Empty());
  EXPECT_TRUE(prom::Organize(sink.TakeSamples()).errors.empty());
}

}  // namespace
}  // namespace corvane::collectors
