#include "collectors/netclass.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "process_state.h"
#include "recording_logger.h"
#include "root_placeholder.h"
#include "sysfs_tree.h"

namespace corvane::collectors {

// The steps of a scrape, one by one.
class NetClassCollectorTestPeer {
 public:
  static size_t CachedDescs(const NetClassCollector& c) { return c.CachedDescs(); }
  static prom::DescPtr GetFieldDesc(NetClassCollector& c, std::string_view property) {
    return c.GetFieldDesc(property);
  }
  static auto GetNetClassInfo(NetClassCollector& c) { return c.GetNetClassInfo(); }
  static const std::string& Fs(const NetClassCollector& c) { return c.Fs(); }
};

namespace {

using prom::ValueType;
using test::RecordingLogger;
using test::SysfsTree;

// One sample as a test compares it.
struct Sample {
  std::string name;
  ValueType type;
  double value;
  std::vector<std::string> labels;
  bool operator==(const Sample&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Sample& s) {
  os << s.name << " type=" << static_cast<int>(s.type) << " value=" << s.value << " {";
  for (const auto& l : s.labels) os << '"' << l << "\",";
  return os << "}";
}

std::vector<Sample> Samples(prom::MetricSink& sink) {
  std::vector<Sample> out;
  const prom::Samples& samples = sink.Collected();
  for (const prom::ConstMetric& m : samples) {
    const auto values = samples.LabelValues(m);
    out.push_back({samples.DescOf(m).FqName(), m.type, m.value, {values.begin(), values.end()}});
  }
  return out;
}

std::vector<Sample> Collect(NetClassCollector& c) {
  prom::MetricSink sink;
  c.Collect(sink);
  return Samples(sink);
}

// The files of a device that is up, as a real veth end has them.
std::map<std::string, std::string> UpDevice() {
  return {
      {"addr_assign_type", "3\n"},
      {"addr_len", "6\n"},
      {"address", "02:00:00:00:00:01\n"},
      {"broadcast", "ff:ff:ff:ff:ff:ff\n"},
      {"carrier", "1\n"},
      {"carrier_changes", "2\n"},
      {"carrier_down_count", "1\n"},
      {"carrier_up_count", "1\n"},
      {"dev_id", "0x0\n"},
      {"dormant", "0\n"},
      {"duplex", "full\n"},
      {"flags", "0x1003\n"},
      {"ifalias", "uplink\n"},
      {"ifindex", "4\n"},
      {"iflink", "3\n"},
      {"link_mode", "0\n"},
      {"mtu", "1500\n"},
      {"name_assign_type", "3\n"},
      {"netdev_group", "0\n"},
      {"operstate", "up\n"},
      {"speed", "1000\n"},
      {"tx_queue_len", "1000\n"},
      {"type", "1\n"},
      {"uevent", "INTERFACE=eth0\n"},
  };
}

TEST(NetClassCollector, EmitsUpInfoAndEveryPropertyInOrder) {
  SysfsTree tree;
  tree.AddDevice("eth0", UpDevice());
  RecordingLogger log;
  NetClassCollector c(tree.Root(), log.Logger());
  const std::vector<std::string> d = {"eth0"};
  const std::vector<Sample> want = {
      {"node_network_up", ValueType::kGauge, 1, d},
      {"node_network_info",
       ValueType::kGauge,
       1,
       {"eth0", "02:00:00:00:00:01", "ff:ff:ff:ff:ff:ff", "full", "up", "up", "uplink"}},
      {"node_network_address_assign_type", ValueType::kGauge, 3, d},
      {"node_network_carrier", ValueType::kGauge, 1, d},
      {"node_network_carrier_changes_total", ValueType::kCounter, 2, d},
      {"node_network_carrier_up_changes_total", ValueType::kCounter, 1, d},
      {"node_network_carrier_down_changes_total", ValueType::kCounter, 1, d},
      {"node_network_device_id", ValueType::kGauge, 0, d},
      {"node_network_dormant", ValueType::kGauge, 0, d},
      {"node_network_flags", ValueType::kGauge, 4099, d},
      {"node_network_iface_id", ValueType::kGauge, 4, d},
      {"node_network_iface_link", ValueType::kGauge, 3, d},
      {"node_network_iface_link_mode", ValueType::kGauge, 0, d},
      {"node_network_mtu_bytes", ValueType::kGauge, 1500, d},
      {"node_network_name_assign_type", ValueType::kGauge, 3, d},
      {"node_network_net_dev_group", ValueType::kGauge, 0, d},
      {"node_network_speed_bytes", ValueType::kGauge, 125000000, d},
      {"node_network_transmit_queue_length", ValueType::kGauge, 1000, d},
      {"node_network_protocol_type", ValueType::kGauge, 1, d},
  };
  EXPECT_EQ(Collect(c), want);
  EXPECT_EQ(log.Records(), std::vector<std::string>{});
}

TEST(NetClassCollector, HelpTextsAndLabelNamesAreFixed) {
  SysfsTree tree;
  tree.AddDevice("eth0", UpDevice());
  NetClassCollector c(tree.Root());
  prom::MetricSink sink;
  c.Collect(sink);
  const prom::Samples& samples = sink.Collected();
  ASSERT_EQ(samples.Size(), 19u);
  for (const prom::ConstMetric& m : samples) {
    const prom::Desc* desc = &samples.DescOf(m);
    const std::string& name = desc->FqName();
    if (name == "node_network_up") {
      EXPECT_EQ(desc->Help(), "Value is 1 if operstate is 'up', 0 otherwise.");
      EXPECT_EQ(desc->VariableLabels(), std::vector<std::string>{"device"});
    } else if (name == "node_network_info") {
      EXPECT_EQ(desc->Help(), "Non-numeric data from /sys/class/net/<iface>, value is always 1.");
      EXPECT_EQ(desc->VariableLabels(),
                (std::vector<std::string>{"device", "address", "broadcast", "duplex", "operstate",
                                          "adminstate", "ifalias"}));
    } else {
      EXPECT_EQ(desc->Help(), "Network device property: " + name.substr(13)) << name;
      EXPECT_EQ(desc->VariableLabels(), std::vector<std::string>{"device"});
    }
    EXPECT_FALSE(desc->error()) << name;
  }
  EXPECT_EQ(NetClassCollectorTestPeer::CachedDescs(c), 17u);
}

// The values that depend on one attribute, for a device that has only that
// attribute and its operstate.
TEST(NetClassCollector, UpAdminstateAndSpeedFollowTheirAttributes) {
  struct Case {
    std::map<std::string, std::string> files;
    double up;
    std::string adminstate;
    std::optional<double> speedBytes;
  };
  const std::vector<Case> cases = {
      {{{"operstate", "up\n"}, {"flags", "0x1003\n"}, {"speed", "1000\n"}}, 1, "up", 125000000},
      {{{"operstate", "down\n"}, {"flags", "0x1003\n"}}, 0, "up", std::nullopt},
      {{{"operstate", "up\n"}, {"flags", "0x1002\n"}}, 1, "down", std::nullopt},
      {{{"operstate", "unknown\n"}, {"flags", "0x9\n"}, {"speed", "-1\n"}}, 0, "up", -125000},
      {{{"operstate", "Up\n"}}, 0, "unknown", std::nullopt},
      {{{"flags", "junk\n"}, {"speed", "10000\n"}}, 0, "down", 1250000000},
      {{{"speed", "73786976294838\n"}}, 0, "unknown", 9223372036854750000.0},
      // Beyond the range of int64 the product wraps as two's complement does.
      {{{"speed", "73786976294839\n"}}, 0, "unknown", -9223372036854676616.0},
      {{{"speed", "-9223372036854775808\n"}}, 0, "unknown", 0},
  };
  for (const auto& cs : cases) {
    SysfsTree tree;
    tree.AddDevice("d", cs.files);
    NetClassCollector c(tree.Root());
    const std::vector<Sample> got = Collect(c);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], (Sample{"node_network_up", ValueType::kGauge, cs.up, {"d"}}));
    ASSERT_EQ(got[1].labels.size(), 7u);
    EXPECT_EQ(got[1].labels[5], cs.adminstate);
    std::optional<double> speed;
    for (const Sample& s : got) {
      if (s.name == "node_network_speed_bytes") speed = s.value;
    }
    EXPECT_EQ(speed, cs.speedBytes) << cs.files.begin()->second;
  }
}

TEST(NetClassCollector, ADownDeviceWithoutLinkFilesHasNoCarrierOrSpeed) {
  SysfsTree tree;
  auto files = UpDevice();
  files.erase("carrier");
  files.erase("speed");
  files.erase("duplex");
  files["operstate"] = "down\n";
  files["flags"] = "0x1002\n";
  tree.AddDevice("veth1", files);
  NetClassCollector c(tree.Root());
  const std::vector<Sample> got = Collect(c);
  ASSERT_EQ(got.size(), 17u);
  EXPECT_EQ(got[0].value, 0);
  EXPECT_EQ(got[1].labels,
            (std::vector<std::string>{"veth1", "02:00:00:00:00:01", "ff:ff:ff:ff:ff:ff", "", "down",
                                      "down", "uplink"}));
  for (const Sample& s : got) {
    EXPECT_NE(s.name, "node_network_carrier");
    EXPECT_NE(s.name, "node_network_speed_bytes");
  }
  // An absent value builds no descriptor.
  EXPECT_EQ(NetClassCollectorTestPeer::CachedDescs(c), 15u);
  EXPECT_EQ(NetClassCollectorTestPeer::GetFieldDesc(c, "carrier")->FqName(),
            "node_network_carrier");
  EXPECT_EQ(NetClassCollectorTestPeer::CachedDescs(c), 16u);
}

TEST(NetClassCollector, UnreadableDevicesAreLeftOutAndLoggedInOrder) {
  SysfsTree tree;
  tree.AddDevice("a", {{"operstate", "up\n"}});
  SysfsTree::Link("../../devices/virtual/net/gone", tree.ClassNet() + "/b-gone");
  tree.AddDevice("c", {{"operstate", "down\n"}});
  SysfsTree::Link("/proc/self", tree.ClassNet() + "/d-proc");
  test::WriteFile(tree.ClassNet() + "/bonding_masters", "bond0\n");
  RecordingLogger log;
  NetClassCollector c(tree.Root(), log.Logger());

  const auto info = NetClassCollectorTestPeer::GetNetClassInfo(c);
  ASSERT_TRUE(info);
  std::vector<std::string> names;
  for (const auto& [name, attrs] : *info) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));

  const std::string gone = tree.ClassNet() + "/b-gone";
  const std::string mem = tree.ClassNet() + "/d-proc/mem";
  EXPECT_EQ(log.Records(),
            (std::vector<std::string>{
                "DEBUG failed to get netclass info for device device=b-gone error=\"open " + gone +
                    ": no such file or directory\"",
                "DEBUG failed to get netclass info for device device=d-proc error=\"failed to "
                "read file \\\"" +
                    mem + "\\\": read " + mem + ": input/output error\""}));
}

// A device that goes away while it is read is silent; one that fails for
// another cause (here EIO) leaves the scrape reporting the others, and says
// that it is incomplete: one error line with the cause and the count.
TEST(NetClassCollector, DevicesThatFailForAnotherCauseThanGoingAwayFailTheScrape) {
  SysfsTree tree;
  tree.AddDevice("a", {{"operstate", "up\n"}});
  SysfsTree::Link("../../devices/virtual/net/gone", tree.ClassNet() + "/b-gone");
  for (const char* name : {"d-proc", "e-proc"}) {
    SysfsTree::Link("/proc/self", tree.ClassNet() + "/" + name);
  }
  RecordingLogger log(logger::CollectorLevel::kInfo);
  NetClassCollector c(tree.Root(), log.Logger());
  for (int scrape = 0; scrape < 2; ++scrape) {
    log.Clear();
    prom::MetricSink sink;
    c.Collect(sink);
    EXPECT_TRUE(sink.Failed()) << scrape;
    std::set<std::string> devices;
    for (const Sample& s : Samples(sink)) devices.insert(s.labels.at(0));
    EXPECT_EQ(devices, std::set<std::string>{"a"}) << scrape;
    const std::string mem = tree.ClassNet() + "/d-proc/mem";
    EXPECT_EQ(log.Records(),
              (std::vector<std::string>{
                  "ERROR failed to read the netclass attributes of some devices devices=2 "
                  "error=\"failed to read file \\\"" +
                  mem + "\\\": read " + mem + ": input/output error\""}))
        << scrape;
  }

  // Only devices going away: nothing to say at info level, no failure.
  std::filesystem::remove(tree.ClassNet() + "/d-proc");
  std::filesystem::remove(tree.ClassNet() + "/e-proc");
  log.Clear();
  prom::MetricSink sink;
  c.Collect(sink);
  EXPECT_FALSE(sink.Failed());
  EXPECT_EQ(log.Records(), std::vector<std::string>{});
}

TEST(NetClassCollector, ListingFailuresAreClassifiedByCause) {
  struct Case {
    std::string name;
    std::function<void(const SysfsTree&)> arrange;
    std::vector<std::string> records;  // <root> stands for the tree's root
    bool needsNonRoot = false;
  };
  const std::vector<Case> cases = {
      {"missing",
       [](const SysfsTree& t) { std::filesystem::remove(t.ClassNet()); },
       {"DEBUG Could not read netclass file err=\"cannot access dir \\\"<root>/class/net\\\": open "
        "<root>/class/net: no such file or directory\""}},
      {"a file",
       [](const SysfsTree& t) {
         std::filesystem::remove(t.ClassNet());
         test::WriteFile(t.ClassNet(), "");
       },
       {"ERROR failed to collect netclass via sysfs error=\"could not get net class info: cannot "
        "access dir \\\"<root>/class/net\\\": open <root>/class/net: not a directory\""}},
      {"a link loop",
       [](const SysfsTree& t) {
         std::filesystem::remove(t.ClassNet());
         SysfsTree::Link("net", t.ClassNet());
       },
       {"ERROR failed to collect netclass via sysfs error=\"could not get net class info: cannot "
        "access dir \\\"<root>/class/net\\\": open <root>/class/net: too many levels of symbolic "
        "links\""}},
      {"forbidden",
       [](const SysfsTree& t) { ::chmod(t.ClassNet().c_str(), 0); },
       {"DEBUG Could not read netclass file err=\"cannot access dir \\\"<root>/class/net\\\": open "
        "<root>/class/net: permission denied\""},
       true},
  };
  for (const auto& cs : cases) {
    if (cs.needsNonRoot && test::IsRoot()) continue;  // root is never denied
    SysfsTree tree;
    cs.arrange(tree);
    RecordingLogger log;
    NetClassCollector c(tree.Root(), log.Logger());
    EXPECT_EQ(Collect(c), std::vector<Sample>{}) << cs.name;
    EXPECT_EQ(log.Records(), test::WithRoot(cs.records, tree.Root())) << cs.name;
    ::chmod(tree.ClassNet().c_str(), 0755);
  }
}

TEST(NetClassCollector, AMissingRootSilencesTheCollectorForGood) {
  SysfsTree tree;
  tree.AddDevice("eth0", UpDevice());
  const std::string plain = tree.Root() + "/plain";
  test::WriteFile(plain, "");
  struct Case {
    std::string root;
    std::string record;
  };
  const std::vector<Case> cases = {
      {tree.Root() + "/none", "DEBUG failed to open sysfs error=\"could not read \\\"" +
                                  tree.Root() + "/none\\\": stat " + tree.Root() +
                                  "/none: no such file or directory\""},
      {plain,
       "DEBUG failed to open sysfs error=\"mount point \\\"" + plain + "\\\" is not a directory\""},
  };
  for (const auto& cs : cases) {
    RecordingLogger log;
    NetClassCollector c(cs.root, log.Logger());
    EXPECT_EQ(NetClassCollectorTestPeer::Fs(c), "");
    EXPECT_EQ(log.Records(), std::vector<std::string>{cs.record});
    // The root appearing later changes nothing.
    std::filesystem::remove(cs.root);
    std::filesystem::create_directory_symlink(tree.Root(), cs.root);
    EXPECT_EQ(Collect(c), std::vector<Sample>{});
    EXPECT_EQ(log.Records().size(), 1u);
    std::filesystem::remove(cs.root);
  }
}

TEST(NetClassCollector, BadUtf8DropsOnlyWhatCannotBeExposed) {
  SysfsTree tree;
  tree.AddDevice("bad\xff", {{"operstate", "up\n"}, {"mtu", "1500\n"}});
  tree.AddDevice("x", {{"operstate", "up\n"}, {"ifalias", "al\xfe\n"}, {"mtu", "1500\n"}});
  // A long alias cut inside a character keeps its info metric.
  tree.AddDevice("y", {{"ifalias", std::string(127, 'a') + "\xc3\xa9"}});
  RecordingLogger log;
  NetClassCollector c(tree.Root(), log.Logger());
  const std::vector<Sample> got = Collect(c);
  std::vector<std::string> names;
  for (const Sample& s : got) names.push_back(s.labels[0] + " " + s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"x node_network_up", "x node_network_mtu_bytes",
                                             "y node_network_up", "y node_network_info"}));
  EXPECT_EQ(got[3].labels[6], std::string(127, 'a'));
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 4u);  // up, info and mtu of bad\xff; info of x
  for (const std::string& r : records) {
    EXPECT_EQ(r.rfind("ERROR dropping invalid metric metric=node_network_", 0), 0u) << r;
  }
}

// Many devices are read in parallel; the result and the log must be those of
// reading them one after the other, also with scrapes overlapping.
TEST(NetClassCollector, ParallelReadingMatchesTheDevicesAndOverlappingScrapesAgree) {
  SysfsTree tree;
  const size_t n = NetClassCollector::kParallelFrom * 3;
  std::vector<std::string> wantLog;
  for (size_t i = 0; i < n; ++i) {
    const std::string name = fmt::format("veth{:03}", i);
    if (i % 7 == 3) {
      SysfsTree::Link("../../devices/virtual/net/" + name, tree.ClassNet() + "/" + name);
      wantLog.push_back("DEBUG failed to get netclass info for device device=" + name +
                        " error=\"open " + tree.ClassNet() + "/" + name +
                        ": no such file or directory\"");
      continue;
    }
    auto files = UpDevice();
    files["mtu"] = fmt::format("{}\n", 1000 + i);
    files["ifindex"] = fmt::format("{}\n", i);
    tree.AddDevice(name, files);
  }
  RecordingLogger log;
  NetClassCollector c(tree.Root(), log.Logger());
  const auto devices = kernel::ListClassNetDevices(tree.Root());
  ASSERT_TRUE(devices);
  std::map<std::string, kernel::InterfaceAttributes> want;
  for (const std::string& name : *devices) {
    auto attrs = kernel::ReadClassNetDevice(tree.Root(), name);
    if (attrs) want.emplace(name, *attrs);
  }

  const auto info = NetClassCollectorTestPeer::GetNetClassInfo(c);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, want);
  EXPECT_EQ(log.Records(), wantLog);

  const std::vector<Sample> first = Collect(c);
  EXPECT_EQ(first.size(), want.size() * 19);
  std::vector<std::vector<Sample>> got(4);
  std::vector<std::thread> scrapes;
  for (auto& g : got) scrapes.emplace_back([&] { g = Collect(c); });
  for (auto& t : scrapes) t.join();
  for (const auto& g : got) EXPECT_EQ(g, first);
  EXPECT_EQ(NetClassCollectorTestPeer::CachedDescs(c), 17u);
  EXPECT_EQ(log.Records().size(), wantLog.size() * 6);
}

TEST(NetClassCollector, LeaksNoDescriptor) {
  SysfsTree tree;
  for (int i = 0; i < 40; ++i) tree.AddDevice(fmt::format("d{}", i), UpDevice());
  SysfsTree::Link("/proc/self", tree.ClassNet() + "/proc");
  NetClassCollector c(tree.Root());
  (void)Collect(c);  // starts the helper threads, if any
  const int before = test::CountOpenFds(::getpid());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Collect(c).size(), 40u * 19);
  EXPECT_EQ(test::CountOpenFds(::getpid()), before);
}

}  // namespace
}  // namespace corvane::collectors
