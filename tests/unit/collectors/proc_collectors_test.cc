/*
 * Runs the netstat, sockstat and conntrack collectors against small proc trees written to disk and
 * compares the samples and log records that come out. A collector test fills a ProcTree, builds a
 * collector on its root, has CollectAll turn one scrape into Got values and checks those along
 * with what a RecordingLogger took down. Some netstat tests rewrite the tree and scrape again with
 * the same collector, which keeps verdicts on names but no values. The failure tests also pin how
 * far a fault reaches: netstat and sockstat emit nothing, while conntrack keeps the gauges sent
 * before the failing step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "collectors/conntrack.h"
#include "collectors/netstat.h"
#include "collectors/sockstat.h"
#include "kernel/proc_net.h"
#include "proc_tree.h"
#include "prom/metric.h"
#include "recording_logger.h"
#include "root_placeholder.h"

namespace corvane::collectors {
namespace {

using test::ProcTree;
using test::RecordingLogger;
constexpr auto kUntyped = prom::ValueType::kUntyped;
constexpr auto kGauge = prom::ValueType::kGauge;

// One sample as these tests compare it.
struct Got {
  std::string name;
  std::string help;
  prom::ValueType type;
  double value;
  // Equality covers all four members and takes value as an exact double, with no tolerance. A NaN
  // makes two otherwise equal samples differ, so a NaN sample cannot be tested through this
  // operator.
  bool operator==(const Got&) const = default;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to print a Got in a
// failed comparison, so it has to stay in the namespace of Got. The type is printed as its enum
// number.
void PrintTo(const Got& g, std::ostream* os) {
  *os << g.name << "{help=\"" << g.help << "\" type=" << static_cast<int>(g.type) << "} "
      << g.value;
}

// Runs one Collect and returns its samples in emission order.
std::vector<Got> CollectAll(prom::Metric& collector) {
  prom::MetricSink sink;
  collector.Collect(sink);
  std::vector<Got> out;
  const prom::Samples& samples = sink.Collected();
  for (const prom::ConstMetric& m : samples) {
    // An invalid sample fails the test here, so callers can compare values without looking at the
    // flag. The check is not fatal: the sample is still added to the result.
    EXPECT_FALSE(m.invalid);
    // A sample does not carry its name; the description is looked up through the Samples object
    // the sample came from. Name and help are therefore put into the Got while the sink is still
    // alive.
    const prom::Desc& desc = samples.DescOf(m);
    out.push_back({desc.FqName(), desc.Help(), m.type, m.value});
  }
  return out;
}

// Sorted, so tests that ask which counters exist do not depend on emission order. Repeats are
// kept, which lets a count of 1 prove that a name came out exactly once.
std::vector<std::string> Names(const std::vector<Got>& got) {
  std::vector<std::string> out;
  for (const auto& g : got) out.push_back(g.name);
  std::sort(out.begin(), out.end());
  return out;
}

// The error text as the record line quotes it.
std::string Quoted(const std::string& text) {
  // Only double quotes get a backslash; backslashes and control characters pass unchanged, which
  // is enough for the parse errors used here. For example, parsing "12abc": invalid syntax becomes
  // "parsing \"12abc\": invalid syntax".
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// ---- netstat ----

struct NetStatFiles {
  // Of the eleven counters in these default files the default pattern selects seven: two each of
  // TcpExt and Tcp, and one each of Ip, Ip6 and Icmp6. Several tests rely on that, so a change
  // here moves the sizes 7 and 5 they expect.
  std::string netstat = "TcpExt: ListenDrops TCPTimeouts PruneCalled\nTcpExt: 4 17 1\n";
  std::string snmp =
      "Ip: Forwarding InHdrErrors\nIp: 1 3\n"
      "Tcp: InSegs InErrs MaxConn\nTcp: 1e3 2 -1\n";
  // Without a value the file is not written at all. That differs from a file that cannot be read:
  // a missing snmp6 is accepted quietly, while a directory in its place is an error.
  std::optional<std::string> snmp6 = "Ip6InOctets 76\nIcmp6InErrors 5\nIcmp6OutType133 3\n";

  // A second call on the same tree replaces the contents, which is how a test changes the counters
  // between scrapes. An unset snmp6 does not remove a file written earlier, so it has to be reset
  // before the first call.
  void WriteTo(const ProcTree& tree) const {
    tree.Write("net/netstat", netstat);
    tree.Write("net/snmp", snmp);
    if (snmp6) tree.Write("net/snmp6", *snmp6);
  }
};

TEST(NetStatCollector, EmitsSelectedFieldsAsUntyped) {
  ProcTree tree;
  NetStatFiles().WriteTo(tree);
  RecordingLogger log;
  NetStatCollector c(tree.Root(), kDefaultNetStatFieldPattern, log.Logger());
  auto got = CollectAll(c);
  // Emission order is not under test here. Sorting goes by byte value, where '6' comes before '_',
  // so Ip6_InOctets stands ahead of Ip_Forwarding in the expected list.
  std::sort(got.begin(), got.end(), [](const Got& a, const Got& b) { return a.name < b.name; });
  // The metric name has an underscore between protocol and field, while the help text joins the
  // two directly. An snmp6 line has no separate protocol, so Ip6InOctets is split after the 6.
  // InSegs is written as 1e3 in the file and must come out as 1000.
  const std::vector<Got> want = {
      {"node_netstat_Icmp6_InErrors", "Statistic Icmp6InErrors.", kUntyped, 5},
      {"node_netstat_Ip6_InOctets", "Statistic Ip6InOctets.", kUntyped, 76},
      {"node_netstat_Ip_Forwarding", "Statistic IpForwarding.", kUntyped, 1},
      {"node_netstat_TcpExt_ListenDrops", "Statistic TcpExtListenDrops.", kUntyped, 4},
      {"node_netstat_TcpExt_TCPTimeouts", "Statistic TcpExtTCPTimeouts.", kUntyped, 17},
      {"node_netstat_Tcp_InErrs", "Statistic TcpInErrs.", kUntyped, 2},
      {"node_netstat_Tcp_InSegs", "Statistic TcpInSegs.", kUntyped, 1000},
  };
  EXPECT_EQ(got, want);  // Ip_InHdrErrors, TcpExt_PruneCalled, Tcp_MaxConn not selected
  EXPECT_TRUE(log.Records().empty());
}

TEST(NetStatCollector, MergeReplacesWholeProtocols) {
  ProcTree tree;
  NetStatFiles files;
  // Tcp in netstat as well: taken from snmp alone, so OutRsts disappears.
  files.netstat += "Tcp: OutRsts ActiveOpens\nTcp: 9 9\n";
  // Ip6 in snmp as well: snmp6 replaces it whole.
  files.snmp += "Ip6: OutOctets\nIp6: 8\n";
  files.WriteTo(tree);
  RecordingLogger log;
  NetStatCollector c(tree.Root(), kDefaultNetStatFieldPattern, log.Logger());
  const auto names = Names(CollectAll(c));
  // A merge field by field would leave OutRsts and ActiveOpens in the table beside the InSegs of
  // snmp. Their absence shows that a later file's protocol takes the place of the whole earlier
  // one, in the order netstat, snmp, snmp6.
  EXPECT_EQ(std::count(names.begin(), names.end(), "node_netstat_Tcp_OutRsts"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "node_netstat_Tcp_ActiveOpens"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "node_netstat_Tcp_InSegs"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "node_netstat_Ip6_OutOctets"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "node_netstat_Ip6_InOctets"), 1);
}

TEST(NetStatCollector, ValueSpellings) {
  struct Case {
    std::string raw;
    std::optional<double> want;  // nothing: logged as invalid
    std::string error;
  };
  // In the hexadecimal spellings the exponent is a power of two: 0x1.8p1 is 1.5 * 2 = 3 and 0x1p4
  // is 1 * 16. 9007199254740993 is 2^53 + 1, halfway between two doubles, and the tie goes to the
  // even one, 2^53. 1e999 is larger than any finite double and is refused as out of range, whereas
  // a spelled-out infinity is a valid value.
  const std::vector<Case> cases = {
      {"-1", -1, ""},
      {"+2.5", 2.5, ""},
      {"1e3", 1000, ""},
      {"0x1p4", 16, ""},
      {"0x1.8p1", 3, ""},
      {"Inf", HUGE_VAL, ""},
      {"-infinity", -HUGE_VAL, ""},
      {"18446744073709551615", 18446744073709551615.0, ""},
      {"9007199254740993", 9007199254740992.0, ""},  // beyond 2^53: nearest double
      {"1e999", {}, "parsing \"1e999\": value out of range"},
      {"12abc", {}, "parsing \"12abc\": invalid syntax"},
      {"", {}, "parsing \"\": invalid syntax"},
      {"0x10", {}, "parsing \"0x10\": invalid syntax"},  // hex needs a binary exponent
      {"1_000", {}, "parsing \"1_000\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // Each spelling gets its own tree, logger and collector, so a record or a remembered name from
    // one case cannot affect the next. Udp NoPorts is the one counter the files of a case supply.
    ProcTree tree;
    NetStatFiles files;
    files.snmp = "Udp: NoPorts\nUdp: " + c.raw + "\n";
    files.snmp6.reset();
    files.netstat = "";
    files.WriteTo(tree);
    RecordingLogger log;
    NetStatCollector coll(tree.Root(), kDefaultNetStatFieldPattern, log.Logger());
    const auto got = CollectAll(coll);
    if (c.want) {
      // This has to be an ASSERT: with no sample, got[0] on the next line would read past the end
      // of the vector.
      ASSERT_EQ(got.size(), 1u) << c.raw;
      EXPECT_EQ(got[0].value, *c.want) << c.raw;
      EXPECT_TRUE(log.Records().empty()) << c.raw;
    } else {
      EXPECT_TRUE(got.empty()) << c.raw;
      const std::string value = c.raw.empty() ? "\"\"" : c.raw;
      EXPECT_EQ(log.Records(), std::vector<std::string>{"ERROR invalid value in netstats value=" +
                                                        value + " error=" + Quoted(c.error)})
          << c.raw;
    }
  }
  // NaN compares unequal to itself.
  ProcTree tree;
  tree.Write("net/netstat", "");
  tree.Write("net/snmp", "Udp: NoPorts\nUdp: nan\n");
  NetStatCollector coll(tree.Root());
  const auto got = CollectAll(coll);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::isnan(got[0].value));
}

TEST(NetStatCollector, BadValueOfAnUnselectedFieldIsStillLogged) {
  ProcTree tree;
  NetStatFiles files;
  // PruneCalled is not in the default pattern, yet its bad value is reported, so the check of a
  // value does not wait for the pattern's verdict. The damage stays with that one counter:
  // ListenDrops, which follows it on the same line, is still emitted.
  files.netstat = "TcpExt: PruneCalled ListenDrops\nTcpExt: oops 4\n";
  files.WriteTo(tree);
  RecordingLogger log;
  NetStatCollector c(tree.Root(), kDefaultNetStatFieldPattern, log.Logger());
  const auto names = Names(CollectAll(c));
  EXPECT_EQ(std::count(names.begin(), names.end(), "node_netstat_TcpExt_ListenDrops"), 1);
  EXPECT_EQ(log.Records(),
            std::vector<std::string>{"ERROR invalid value in netstats value=oops "
                                     "error=\"parsing \\\"oops\\\": invalid syntax\""});
}

// The pattern's verdict is kept per counter name; the values never are.
TEST(NetStatCollector, LaterScrapesReadValuesAfreshAndJudgeNewNames) {
  ProcTree tree;
  NetStatFiles files;
  files.WriteTo(tree);
  RecordingLogger log;
  NetStatCollector c(tree.Root(), kDefaultNetStatFieldPattern, log.Logger());
  // This scrape has to come before the files are rewritten. It makes the collector judge the
  // default names, so that the second scrape meets verdicts that are already kept.
  ASSERT_EQ(CollectAll(c).size(), 7u);

  // The second scrape mixes the possible changes: ListenDrops goes from 4 to 40, TCPTimeouts stays
  // at 17, PruneCalled keeps its name but has a bad value, and two names are new, of which the
  // pattern selects ListenOverflows and not TCPPureAcks. A value kept from the first scrape would
  // show up as 4.
  files.netstat =
      "TcpExt: ListenDrops TCPTimeouts PruneCalled ListenOverflows TCPPureAcks\n"
      "TcpExt: 40 17 bad 2 9\n";
  files.WriteTo(tree);
  auto got = CollectAll(c);
  // Only the TcpExt table changed, so the five samples of the other protocols are left out of the
  // comparison.
  std::erase_if(got, [](const Got& g) { return g.name.find("TcpExt") == std::string::npos; });
  std::sort(got.begin(), got.end(), [](const Got& a, const Got& b) { return a.name < b.name; });
  const std::vector<Got> want = {
      {"node_netstat_TcpExt_ListenDrops", "Statistic TcpExtListenDrops.", kUntyped, 40},
      {"node_netstat_TcpExt_ListenOverflows", "Statistic TcpExtListenOverflows.", kUntyped, 2},
      {"node_netstat_TcpExt_TCPTimeouts", "Statistic TcpExtTCPTimeouts.", kUntyped, 17},
  };
  EXPECT_EQ(got, want);
  // PruneCalled was judged unselected by the first scrape; its bad value is still reported.
  EXPECT_EQ(log.Records(),
            std::vector<std::string>{"ERROR invalid value in netstats value=bad "
                                     "error=\"parsing \\\"bad\\\": invalid syntax\""});
}

// The counters served are those of the three files' tables merged, protocol
// by protocol, whatever the repeats: the collector keeps its merge of the
// names between scrapes, and each scrape's values are its own, also when the
// names change.
TEST(NetStatCollector, ServesTheMergedTablesOfTheFiles) {
  struct Files {
    std::string netstat, snmp, snmp6;
  };
  // Every counter, by the parsers and the merge the collector describes.
  auto want = [](const Files& f) {
    // The table starts as netstat's, then takes the protocols of snmp and last those of snmp6.
    // Assigning through operator[] replaces all fields of a protocol, so the order of the two
    // loops decides which file wins. The parse results are dereferenced unchecked and std::stod
    // throws on text that is no number, so the inputs below must be well formed and numeric.
    kernel::ProtocolTable merged = *kernel::ParseNetStats(f.netstat, "netstat");
    const kernel::ProtocolTable snmp = *kernel::ParseNetStats(f.snmp, "snmp");
    const kernel::ProtocolTable snmp6 = *kernel::ParseSnmp6Stats(f.snmp6);
    for (const auto& [p, fields] : snmp) merged[p] = fields;
    for (const auto& [p, fields] : snmp6) merged[p] = fields;
    std::vector<std::pair<std::string, double>> out;
    for (const auto& [protocol, fields] : merged) {
      for (const auto& [field, value] : fields) {
        out.emplace_back("node_netstat_" + protocol + "_" + field, std::stod(value));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // The first set repeats a protocol header, a field within a header and an snmp6 line. The second
  // raises each value by 20, so a value left from the first scrape is visible at once. The third
  // leaves three counters, TcpExt_A 41, Tcp_E 44 and Ip6_X 46, because F and G of Tcp and W of Ip6
  // are replaced along with their protocols.
  const std::vector<Files> scrapes = {
      {"TcpExt: A B\nTcpExt: 1 2\nIpExt: C\nIpExt: 3\nTcpExt: B D\nTcpExt: 4 5\n",
       "Ip: A A\nIp: 6 7\nTcp: E\nTcp: 8\n", "Ip6X 9\nIcmp6Y 10\nIp6Z 11\nIp6X 12\n"},
      // The same names, other values.
      {"TcpExt: A B\nTcpExt: 21 22\nIpExt: C\nIpExt: 23\nTcpExt: B D\nTcpExt: 24 25\n",
       "Ip: A A\nIp: 26 27\nTcp: E\nTcp: 28\n", "Ip6X 29\nIcmp6Y 30\nIp6Z 31\nIp6X 32\n"},
      // Protocols of netstat and snmp6 also in snmp, which replace and are replaced.
      {"TcpExt: A\nTcpExt: 41\nTcp: F G\nTcp: 42 43\n", "Tcp: E\nTcp: 44\nIp6: W\nIp6: 45\n",
       "Ip6X 46\n"},
      {"", "", ""},
  };
  ProcTree tree;
  RecordingLogger log;
  // Built once, outside the loop, so the names it keeps carry over from one set of files to the
  // next. A new collector for each set would never exercise that reuse.
  NetStatCollector c(tree.Root(), "", log.Logger());
  for (const Files& f : scrapes) {
    tree.Write("net/netstat", f.netstat);
    tree.Write("net/snmp", f.snmp);
    tree.Write("net/snmp6", f.snmp6);
    std::vector<std::pair<std::string, double>> got;
    for (const Got& g : CollectAll(c)) got.emplace_back(g.name, g.value);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want(f)) << f.netstat << f.snmp << f.snmp6;
  }
  EXPECT_EQ(log.Records(), std::vector<std::string>{});
}

TEST(NetStatCollector, AnyFileFailureEmitsNothing) {
  struct Case {
    std::string file;     // the file to break
    std::string content;  // "" with dir: a directory in its place; "-" removes it
    bool dir;
    std::string record;  // the one record logged, with <root> for the tree's root
  };
  // A header with two fields over one value counts as a mismatch, and so does a header with no
  // value line after it, as in "Ip: a". The overlong snmp6 line has 11 + 1 + 70000 = 70012 bytes
  // before its newline, above the limit of 65536 that the error states.
  const std::vector<Case> cases = {
      {"net/netstat", "-", false,
       "ERROR couldn't get netstats error=\"open <root>/net/netstat: no such file or directory\""},
      {"net/netstat", "A: x y\nA: 1\n", false,
       "ERROR couldn't get netstats error=\"mismatch field count mismatch in <root>/net/netstat: "
       "A\""},
      {"net/snmp", "-", false,
       "ERROR couldn't get SNMP stats error=\"open <root>/net/snmp: no such file or directory\""},
      {"net/snmp", "Ip: a\n", false,
       "ERROR couldn't get SNMP stats error=\"mismatch field count mismatch in <root>/net/snmp: "
       "Ip\""},
      {"net/snmp6", "", true,
       "ERROR couldn't get SNMP6 stats error=\"read <root>/net/snmp6: is a directory\""},
      {"net/snmp6", "Ip6InOctets " + std::string(70000, '1') + "\n", false,
       "ERROR couldn't get SNMP6 stats error=\"line longer than 65536 bytes\""},
  };
  for (const auto& c : cases) {
    ProcTree tree;
    NetStatFiles().WriteTo(tree);
    // Removal comes first in each case because a directory cannot be made under a name that a file
    // still holds. For a case marked "-" the tree is finished at this point.
    tree.Remove(c.file);
    if (c.dir) {
      tree.MakeDir(c.file);
    } else if (c.content != "-") {
      tree.Write(c.file, c.content);
    }
    RecordingLogger log;
    NetStatCollector coll(tree.Root(), kDefaultNetStatFieldPattern, log.Logger());
    // The other two files are intact, so an empty result means that no sample may go out until all
    // three files have been read and parsed.
    EXPECT_TRUE(CollectAll(coll).empty()) << c.record;
    EXPECT_EQ(log.Records(), std::vector<std::string>{test::WithRoot(c.record, tree.Root())});
  }
}

TEST(NetStatCollector, MissingSnmp6IsQuiet) {
  ProcTree tree;
  NetStatFiles files;
  files.snmp6.reset();
  files.WriteTo(tree);
  RecordingLogger log;
  NetStatCollector c(tree.Root(), kDefaultNetStatFieldPattern, log.Logger());
  // The seven default samples less Ip6_InOctets and Icmp6_InErrors, which snmp6 alone supplies.
  EXPECT_EQ(CollectAll(c).size(), 5u);
  EXPECT_TRUE(log.Records().empty());
}

TEST(NetStatCollector, NamesThatCannotBeMetricNamesAreDropped) {
  ProcTree tree;
  NetStatFiles files;
  // A hyphen is not allowed in a Prometheus metric name. The field pattern does select this
  // counter, so it fails only when its metric is built; that costs one record and one sample, and
  // the scrape goes on.
  files.netstat = "Bad-Proto: InErrors\nBad-Proto: 1\n";
  files.WriteTo(tree);
  RecordingLogger log;
  NetStatCollector c(tree.Root(), kDefaultNetStatFieldPattern, log.Logger());
  const auto names = Names(CollectAll(c));
  EXPECT_EQ(names.size(), 5u);  // the seven of the default files less TcpExt's two
  ASSERT_EQ(log.Records().size(), 1u);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The wording of the error after the metric name is left open.
  EXPECT_EQ(log.Records()[0].rfind(
                "ERROR dropping invalid metric metric=node_netstat_Bad-Proto_InErrors", 0),
            0u);
}

TEST(NetStatCollector, FieldPatternIsAConstructorArgument) {
  EXPECT_TRUE(CheckNetStatFieldPattern(kDefaultNetStatFieldPattern));
  EXPECT_FALSE(CheckNetStatFieldPattern("("));
  ProcTree tree;
  NetStatFiles().WriteTo(tree);
  // The pattern is applied to protocol and field joined by an underscore. "^Ip_" thus takes both
  // Ip counters, even InHdrErrors, which the default pattern leaves out, but not Ip6_InOctets,
  // where a 6 follows Ip.
  NetStatCollector onlyIp(tree.Root(), "^Ip_");
  EXPECT_EQ(Names(CollectAll(onlyIp)), (std::vector<std::string>{"node_netstat_Ip_Forwarding",
                                                                 "node_netstat_Ip_InHdrErrors"}));
  // A pattern that does not compile does not stop construction: the collector exists and emits
  // nothing. CheckNetStatFieldPattern is the way to learn this beforehand.
  NetStatCollector broken(tree.Root(), "(");
  EXPECT_TRUE(CollectAll(broken).empty());
}

TEST(NetStatCollector, ConcurrentScrapesGetTheSameAnswer) {
  ProcTree tree;
  NetStatFiles().WriteTo(tree);
  // CollectAll takes a non-const reference, to which a temporary cannot bind; the dereferenced
  // unique_ptr gives an object that lives until the call is over. A separate collector supplies
  // the reference answer so that the shared one has judged no name when the threads start.
  const auto want = CollectAll(*std::make_unique<NetStatCollector>(tree.Root()));
  NetStatCollector c(tree.Root());  // judges every name while the threads race
  // Sized before the threads start and not resized afterwards, so each thread can write its own
  // element through a reference without a lock. The joins order those writes before the
  // comparison, which also requires the same emission order from each scrape.
  std::vector<std::vector<Got>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&c, &g] { g = CollectAll(c); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

// ---- sockstat ----

constexpr char kSockstat[] =
    "sockets: used 16\n"
    "TCP: inuse 5 orphan 0 tw 2 alloc 7 mem 3\n"
    "UDP: inuse 1 mem 2\n"
    "FRAG: inuse 0 memory 0\n";
constexpr char kSockstat6[] =
    "TCP6: inuse 4\n"
    "UDP6: inuse 1\n"
    "FRAG6: inuse 0 memory 0\n";

Got Gauge(const std::string& proto, const std::string& state, double v) {
  return {"node_sockstat_" + proto + "_" + state,
          "Number of " + proto + " sockets in state " + state + ".", kGauge, v};
}

TEST(SockStatCollector, EmitsBothTablesInOrder) {
  ProcTree tree;
  tree.Write("net/sockstat", kSockstat);
  // The sockets line is put on top deliberately: its 99 must appear neither as a second
  // sockets_used nor in place of the 16 from IPv4.
  tree.Write("net/sockstat6", std::string("sockets: used 99\n") + kSockstat6);
  RecordingLogger log;
  SockStatCollector c(tree.Root(), log.Logger(), 4096);
  // Samples follow the order of the files, IPv4 first. mem counts pages, and the page size is
  // passed in as 4096 so the result is the same on any machine: TCP has 3 * 4096 = 12288 bytes and
  // UDP 2 * 4096 = 8192. The memory key of FRAG is not mem and gets no byte gauge.
  const std::vector<Got> want = {
      {"node_sockstat_sockets_used", "Number of IPv4 sockets in use.", kGauge, 16},
      Gauge("TCP", "inuse", 5),
      Gauge("TCP", "orphan", 0),
      Gauge("TCP", "tw", 2),
      Gauge("TCP", "alloc", 7),
      Gauge("TCP", "mem", 3),
      Gauge("TCP", "mem_bytes", 12288),
      Gauge("UDP", "inuse", 1),
      Gauge("UDP", "mem", 2),
      Gauge("UDP", "mem_bytes", 8192),
      Gauge("FRAG", "inuse", 0),
      Gauge("FRAG", "memory", 0),
      // IPv6: no sockets_used even though the file has a sockets line.
      Gauge("TCP6", "inuse", 4),
      Gauge("UDP6", "inuse", 1),
      Gauge("FRAG6", "inuse", 0),
      Gauge("FRAG6", "memory", 0),
  };
  EXPECT_EQ(CollectAll(c), want);
  EXPECT_TRUE(log.Records().empty());
}

TEST(SockStatCollector, MissingInuseAndMemWrap) {
  ProcTree tree;
  // None of these lines has inuse, yet each protocol reports it as 0 ahead of its own keys. With
  // 4096 = 2^12 the product for Y is 2^74, whose low 64 bits are all zero. Z shows that values are
  // signed. X has no mem and so no mem_bytes.
  tree.Write("net/sockstat", "X: tw 1\nY: mem 4611686018427387904\nZ: mem -1\n");
  RecordingLogger log;
  SockStatCollector c2(tree.Root(), log.Logger(), 4096);
  const std::vector<Got> want = {
      Gauge("X", "inuse", 0),         Gauge("X", "tw", 1),
      Gauge("Y", "inuse", 0),         Gauge("Y", "mem", 4611686018427387904.0),
      Gauge("Y", "mem_bytes", 0),  // 2^62 * 4096 wraps to 0
      Gauge("Z", "inuse", 0),         Gauge("Z", "mem", -1),
      Gauge("Z", "mem_bytes", -4096),
  };
  EXPECT_EQ(CollectAll(c2), want);
  EXPECT_EQ(log.Records(),
            std::vector<std::string>{"DEBUG IPv6 sockstat statistics not found, skipping"});
}

TEST(SockStatCollector, FailuresAndTheirReach) {
  struct Case {
    std::optional<std::string> v4, v6;  // nothing: file missing
    size_t samples;
    std::vector<std::string> records;  // <root> stands for the tree's root
  };
  // The space before the newline in "TCP6: inuse 1 " yields an empty third field, and keys and
  // values must come in pairs, so the line is refused.
  const std::string oddV6 =
      "ERROR failed to get IPv6 sockstat data error=\"Error Reading File: sockstats from "
      "\\\"<root>/net/sockstat6\\\": Error Parsing File: sockstat key/value pairs from "
      "\\\"TCP6: inuse 1 \\\": Error Parsing File:: Odd number of fields in key/value pairs "
      "[\\\"inuse\\\" \\\"1\\\" \\\"\\\"]\"";
  // kSockstat alone gives 12 samples: 1 for sockets, 6 for TCP, 3 for UDP and 2 for FRAG, with
  // mem_bytes counted for TCP and UDP. kSockstat6 alone gives 4. A missing file costs only its own
  // samples, while a malformed one costs those of both files.
  const std::vector<Case> cases = {
      {kSockstat, {}, 12, {"DEBUG IPv6 sockstat statistics not found, skipping"}},
      {{}, kSockstat6, 4, {"DEBUG IPv4 sockstat statistics not found, skipping"}},
      {{},
       {},
       0,
       {"DEBUG IPv4 sockstat statistics not found, skipping",
        "DEBUG IPv6 sockstat statistics not found, skipping"}},
      // A malformed IPv6 file suppresses the IPv4 metrics too.
      {kSockstat, "TCP6: inuse 1 \n", 0, {oddV6}},
      {"TCP:\n",
       kSockstat6,
       0,
       {"ERROR failed to get IPv4 sockstat data error=\"Error Reading File: sockstats from "
        "\\\"<root>/net/sockstat\\\": Error Parsing File: Malformed sockstat line: "
        "\\\"TCP:\\\"\""}},
  };
  for (const auto& c : cases) {
    ProcTree tree;
    // net exists even when both files are missing, so those cases test absent files and not an
    // absent directory.
    tree.MakeDir("net");
    if (c.v4) tree.Write("net/sockstat", *c.v4);
    if (c.v6) tree.Write("net/sockstat6", *c.v6);
    RecordingLogger log;
    SockStatCollector coll(tree.Root(), log.Logger(), 4096);
    EXPECT_EQ(CollectAll(coll).size(), c.samples);
    EXPECT_EQ(log.Records(), test::WithRoot(c.records, tree.Root()));
  }
}

TEST(SockStatCollector, UnusableRootOrUnreadableFile) {
  ProcTree tree;
  tree.Write("net/sockstat", kSockstat);
  tree.MakeDir("net/sockstat6");
  RecordingLogger log;
  // A directory in place of sockstat6 exists but cannot be read as a file, so it is an error and
  // not an absence, and the valid IPv4 samples are lost with it.
  SockStatCollector dir(tree.Root(), log.Logger(), 4096);
  EXPECT_TRUE(CollectAll(dir).empty());
  EXPECT_EQ(log.Records(),
            std::vector<std::string>{"ERROR failed to get IPv6 sockstat data error=\"read " +
                                     tree.Root() + "/net/sockstat6: is a directory\""});

  log.Clear();
  SockStatCollector missing(tree.Path("none"), log.Logger(), 4096);
  EXPECT_TRUE(CollectAll(missing).empty());
  EXPECT_EQ(log.Records(),
            std::vector<std::string>{"ERROR failed to open procfs error=\"could not read \\\"" +
                                     tree.Path("none") + "\\\": stat " + tree.Path("none") +
                                     ": no such file or directory\""});

  log.Clear();
  // This path exists, so the stat succeeds and the root fails for not being a directory. As with
  // the missing root, there is one record for the whole scrape and not one for each file.
  SockStatCollector file(tree.Path("net/sockstat"), log.Logger(), 4096);
  EXPECT_TRUE(CollectAll(file).empty());
  EXPECT_EQ(log.Records(),
            std::vector<std::string>{"ERROR failed to open procfs error=\"mount point \\\"" +
                                     tree.Path("net/sockstat") + "\\\" is not a directory\""});
}

TEST(SockStatCollector, PageSizeIsTheSystemOne) {
  // The page size differs between machines, so it is compared with what the C library reports and
  // not with a fixed number. The next line asks that repeated calls agree.
  EXPECT_EQ(SystemPageSize(), ::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(SystemPageSize(), SystemPageSize());
}

// ---- conntrack ----

constexpr char kStat17[] =
    "entries  clashres found new invalid ignore delete chainlength insert insert_failed drop "
    "early_drop icmp_error  expect_new expect_create expect_delete search_restart\n"
    "00000001  00000000 0000001a 00000000 00000002 00000003 00000000 00000000 00000004 "
    "00000005 00000006 00000007 00000000  00000000 00000000 00000000 00000008\n"
    "00000001  00000000 00000002 00000000 00000002 00000003 00000000 00000000 00000004 "
    "00000005 00000006 00000007 00000000  00000000 00000000 00000000 00000008\n";

// Builds the expected samples in the order entries, limit, statistics. An unset optional leaves
// its gauge out. stats is matched to names by position, so it may hold at most eight values, and
// an empty list means that no statistics are expected.
std::vector<Got> ConntrackGauges(std::optional<double> entries, std::optional<double> limit,
                                 std::vector<double> stats) {
  std::vector<Got> out;
  if (entries) {
    out.push_back({"node_nf_conntrack_entries",
                   "Number of currently allocated flow entries for connection tracking.", kGauge,
                   *entries});
  }
  if (limit) {
    out.push_back({"node_nf_conntrack_entries_limit", "Maximum size of connection tracking table.",
                   kGauge, *limit});
  }
  const std::vector<std::pair<std::string, std::string>> families = {
      {"found", "Number of searched entries which were successful."},
      {"invalid", "Number of packets seen which can not be tracked."},
      {"ignore", "Number of packets seen which are already connected to a conntrack entry."},
      {"insert", "Number of entries inserted into the list."},
      {"insert_failed", "Number of entries for which list insertion was attempted but failed."},
      {"drop", "Number of packets dropped due to conntrack failure."},
      {"early_drop",
       "Number of dropped conntrack entries to make room for new ones, if maximum table size "
       "was reached."},
      {"search_restart",
       "Number of conntrack table lookups which had to be restarted due to hashtable resizes."},
  };
  for (size_t i = 0; i < stats.size(); ++i) {
    out.push_back(
        {"node_nf_conntrack_stat_" + families[i].first, families[i].second, kGauge, stats[i]});
  }
  return out;
}

TEST(ConntrackCollector, EmitsTheTenGaugesInOrder) {
  ProcTree tree;
  tree.Write("sys/net/netfilter/nf_conntrack_count", "262\n");
  tree.Write("sys/net/netfilter/nf_conntrack_max", "262144\n");
  // The two rows are hexadecimal and are added column by column: found is 0x1a + 0x2 = 26 + 2 =
  // 28, and search_restart is 8 + 8 = 16. The entries column has 1 in each row, but the entries
  // gauge is 262 because it comes from the count file.
  tree.Write("net/stat/nf_conntrack", kStat17);
  RecordingLogger log;
  ConntrackCollector c(tree.Root(), log.Logger());
  EXPECT_EQ(CollectAll(c), ConntrackGauges(262, 262144, {28, 4, 6, 8, 10, 12, 14, 16}));
  EXPECT_TRUE(log.Records().empty());
}

TEST(ConntrackCollector, FailuresStopAtTheirStep) {
  const std::string notLoaded = "DEBUG conntrack probably not loaded";
  // A row of sixteen columns is accepted, and search_restart, which would be the seventeenth, then
  // counts as 0. Fifteen columns are too few. The 5 stands in the column of found.
  const std::string stat16 = "h\n0 0 5 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  const std::string stat15 = "h\n0 0 5 0 0 0 0 0 0 0 0 0 0 0 0\n";
  struct Case {
    std::optional<std::string> count, max, stat;  // nothing: file missing
    std::vector<Got> want;
    std::vector<std::string> records;  // <root> stands for the tree's root
  };
  // The steps run in the order count, limit, statistics. A missing file is logged at debug level
  // and the next step still runs; another failure is logged as an error and ends the scrape. A
  // limit of -1 is refused because the number must be unsigned. 18446744073709551615 is 2^64 - 1,
  // which a double can hold only as 2^64, in the expected value as well.
  const std::vector<Case> cases = {
      // Not loaded: nothing, and only debug records.
      {{}, {}, {}, {}, {notLoaded, notLoaded, notLoaded}},
      {{}, "10\n", stat16, ConntrackGauges({}, 10, {5, 0, 0, 0, 0, 0, 0, 0}), {notLoaded}},
      // An empty count file ends the scrape before the limit.
      {"",
       "10\n",
       stat16,
       {},
       {"ERROR failed to retrieve conntrack stats error=\"parsing \\\"\\\": invalid syntax\""}},
      // A bad limit keeps the count already emitted.
      {"3\n",
       "-1\n",
       stat16,
       ConntrackGauges(3, {}, {}),
       {"ERROR failed to retrieve conntrack stats error=\"parsing \\\"-1\\\": invalid syntax\""}},
      // A bad statistics line keeps both gauges already emitted.
      {"3\n",
       "10\n",
       stat15,
       ConntrackGauges(3, 10, {}),
       {"ERROR failed to retrieve conntrack stats error=\"Error Reading File: Cannot read file: "
        "<root>/net/stat/nf_conntrack: Error Parsing File: invalid conntrackstat entry, invalid "
        "number of fields: 15\""}},
      {"3\n", "10\n", {}, ConntrackGauges(3, 10, {}), {notLoaded}},
      // A header alone: all eight statistics at zero.
      {"3\n", "10\n", "h\n", ConntrackGauges(3, 10, {0, 0, 0, 0, 0, 0, 0, 0}), {}},
      {"18446744073709551615\n",
       "10\n",
       "h\n",
       ConntrackGauges(18446744073709551615.0, 10, {0, 0, 0, 0, 0, 0, 0, 0}),
       {}},
  };
  for (const auto& c : cases) {
    ProcTree tree;
    // Both directories exist in each case, so an unset string means just that one file is missing.
    tree.MakeDir("sys/net/netfilter");
    tree.MakeDir("net/stat");
    if (c.count) tree.Write("sys/net/netfilter/nf_conntrack_count", *c.count);
    if (c.max) tree.Write("sys/net/netfilter/nf_conntrack_max", *c.max);
    if (c.stat) tree.Write("net/stat/nf_conntrack", *c.stat);
    RecordingLogger log;
    ConntrackCollector coll(tree.Root(), log.Logger());
    EXPECT_EQ(CollectAll(coll), c.want);
    EXPECT_EQ(log.Records(), test::WithRoot(c.records, tree.Root()));
  }
}

TEST(ConntrackCollector, UnreadableFilesAreErrorsNotAbsence) {
  ProcTree tree;
  // The limit and statistics files are missing too, but no debug record mentions them: the error
  // on the count file ends the scrape before those steps.
  tree.MakeDir("sys/net/netfilter/nf_conntrack_count");
  RecordingLogger log;
  ConntrackCollector c(tree.Root(), log.Logger());
  EXPECT_TRUE(CollectAll(c).empty());
  EXPECT_EQ(log.Records(),
            std::vector<std::string>{"ERROR failed to retrieve conntrack stats error=\"read " +
                                     tree.Root() +
                                     "/sys/net/netfilter/nf_conntrack_count: is a "
                                     "directory\""});
  // A root that is missing at statistics time counts as not loaded.
  RecordingLogger quiet;
  // Each of the three steps logs its own missing file, hence three equal records.
  // SockStatCollector, by contrast, reports a missing root once, as an error.
  ConntrackCollector gone(tree.Path("gone"), quiet.Logger());
  EXPECT_TRUE(CollectAll(gone).empty());
  EXPECT_EQ(quiet.Records(), std::vector<std::string>(3, "DEBUG conntrack probably not loaded"));
}

}  // namespace
}  // namespace corvane::collectors
