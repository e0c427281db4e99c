#include "collectors/netclass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "netclass_fixture.h"
#include "netns.h"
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
  static size_t KeptSysfsOnlyFiles(const NetClassCollector& c) { return c.sysfsOnly_.Size(); }
};

namespace {

using prom::ValueType;
using test::NetClassFixture;
using test::RecordingLogger;
using test::SysfsTree;
constexpr NetClassSource kNetlink = NetClassSource::kNetlink;
constexpr NetClassSource kSysfs = NetClassSource::kSysfs;

// One sample as a test compares it.
struct Sample {
  std::string name;
  ValueType type;
  double value;
  std::vector<std::string> labels;
  // Compares values as exact doubles and labels by position, so an expected value must be the very
  // number the collector computes.
  bool operator==(const Sample&) const = default;
};

// GoogleTest finds this through the namespace of Sample and prints readable samples when a
// comparison fails.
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
  // Each scrape gets a sink of its own, so samples of earlier scrapes do not add up.
  prom::MetricSink sink;
  c.Collect(sink);
  return Samples(sink);
}

// The devices the samples name, each once.
std::set<std::string> Devices(const std::vector<Sample>& samples) {
  std::set<std::string> out;
  for (const Sample& s : samples) out.insert(s.labels.at(0));
  return out;
}

// The value of one property metric of a device, if it was sent.
std::optional<double> Value(const std::vector<Sample>& samples, const std::string& name,
                            const std::string& device) {
  for (const Sample& s : samples) {
    if (s.name == name && s.labels.at(0) == device) return s.value;
  }
  return std::nullopt;
}

// The files of a device that is up, as a real veth end has them.
std::map<std::string, std::string> UpDevice() {
  // Of these files 17 become a numeric sample each. The address, broadcast, duplex, operstate and
  // ifalias files feed the labels of the info sample, and addr_len and uevent yield nothing. The
  // flags file serves twice, as a number and for the adminstate label.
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

// The tests of what the collector does with the attributes, whichever source
// gives them.
class NetClassBySource : public ::testing::TestWithParam<NetClassSource> {};

INSTANTIATE_TEST_SUITE_P(Sources, NetClassBySource, ::testing::Values(kNetlink, kSysfs),
                         test::SourceName);

TEST_P(NetClassBySource, EmitsUpInfoAndEveryPropertyInOrder) {
  NetClassFixture fixture;
  fixture.AddDevice("eth0", UpDevice());
  RecordingLogger log;
  auto collector = fixture.Collector(GetParam(), log.Logger());
  NetClassCollector& c = *collector;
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

TEST_P(NetClassBySource, HelpTextsAndLabelNamesAreFixed) {
  NetClassFixture fixture;
  fixture.AddDevice("eth0", UpDevice());
  auto collector = fixture.Collector(GetParam());
  NetClassCollector& c = *collector;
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
// attribute and its operstate (sysfs: the netlink source has no such texts).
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
    NetClassCollector c(tree.Root(), logger::DefaultCollectorLogger(), nullptr, kSysfs);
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

// A device that is down has no carrier, dormant, speed or duplex files (they
// answer EINVAL).
TEST_P(NetClassBySource, ADownDeviceWithoutLinkFilesHasNoCarrierOrSpeed) {
  NetClassFixture fixture;
  auto files = UpDevice();
  files.erase("carrier");
  files.erase("dormant");
  files.erase("speed");
  files.erase("duplex");
  files["operstate"] = "down\n";
  files["flags"] = "0x1002\n";
  fixture.AddDevice("veth1", files);
  auto collector = fixture.Collector(GetParam());
  NetClassCollector& c = *collector;
  const std::vector<Sample> got = Collect(c);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got[0].value, 0);
  EXPECT_EQ(got[1].labels,
            (std::vector<std::string>{"veth1", "02:00:00:00:00:01", "ff:ff:ff:ff:ff:ff", "", "down",
                                      "down", "uplink"}));
  for (const Sample& s : got) {
    EXPECT_NE(s.name, "node_network_carrier");
    EXPECT_NE(s.name, "node_network_dormant");
    EXPECT_NE(s.name, "node_network_speed_bytes");
  }
  // An absent value builds no descriptor.
  EXPECT_EQ(NetClassCollectorTestPeer::CachedDescs(c), 14u);
  EXPECT_EQ(NetClassCollectorTestPeer::GetFieldDesc(c, "carrier")->FqName(),
            "node_network_carrier");
  EXPECT_EQ(NetClassCollectorTestPeer::CachedDescs(c), 15u);
}

TEST(NetClassCollector, UnreadableDevicesAreLeftOutAndLoggedInOrder) {
  SysfsTree tree;
  tree.AddDevice("a", {{"operstate", "up\n"}});
  SysfsTree::Link("../../devices/virtual/net/gone", tree.ClassNet() + "/b-gone");
  tree.AddDevice("c", {{"operstate", "down\n"}});
  SysfsTree::Link("/proc/self", tree.ClassNet() + "/d-proc");
  test::WriteFile(tree.ClassNet() + "/bonding_masters", "bond0\n");
  RecordingLogger log;
  NetClassCollector c(tree.Root(), log.Logger(), nullptr, kSysfs);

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
  NetClassCollector c(tree.Root(), log.Logger(), nullptr, kSysfs);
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
    NetClassCollector c(tree.Root(), log.Logger(), nullptr, kSysfs);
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
    NetClassCollector c(cs.root, log.Logger(), nullptr, kSysfs);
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

TEST_P(NetClassBySource, BadUtf8DropsOnlyWhatCannotBeExposed) {
  NetClassFixture fixture;
  const auto device = [](int index, const std::string& alias) {
    auto files = UpDevice();
    files["ifindex"] = fmt::format("{}\n", index);
    files["ifalias"] = alias;
    return files;
  };
  fixture.AddDevice("bad\xff", device(2, "uplink\n"));
  fixture.AddDevice("x", device(3, "al\xfe\n"));
  // A long alias cut inside a character keeps its info metric.
  fixture.AddDevice("y", device(5, std::string(127, 'a') + "\xc3\xa9"));
  RecordingLogger log;
  auto collector = fixture.Collector(GetParam(), log.Logger());
  const std::vector<Sample> got = Collect(*collector);
  EXPECT_EQ(Devices(got), (std::set<std::string>{"x", "y"}));
  ASSERT_EQ(got.size(), 18u + 19u);
  for (const Sample& s : got) {
    if (s.labels[0] == "x") {
      EXPECT_NE(s.name, "node_network_info");
    }
    if (s.labels[0] == "y" && s.name == "node_network_info") {
      EXPECT_EQ(s.labels[6], std::string(127, 'a'));
    }
  }
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 20u);  // every sample of bad\xff; the info of x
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
  NetClassCollector c(tree.Root(), log.Logger(), nullptr, kSysfs);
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

TEST_P(NetClassBySource, LeaksNoDescriptor) {
  NetClassFixture fixture;
  for (int i = 0; i < 40; ++i) {
    auto files = UpDevice();
    files["ifindex"] = fmt::format("{}\n", i + 2);
    fixture.AddDevice(fmt::format("d{}", i), files);
  }
  SysfsTree::Link("/proc/self", fixture.Tree().ClassNet() + "/proc");
  auto c = fixture.Collector(GetParam());
  (void)Collect(*c);  // starts the helper threads, if any
  const int before = test::CountOpenFds(::getpid());
  for (int i = 0; i < 3; ++i) {
    if (i == 2) fixture.LoseAnnouncements();  // everything read again
    EXPECT_EQ(Collect(*c).size(), 40u * 19);
  }
  EXPECT_EQ(test::CountOpenFds(::getpid()), before);
}

// --- the netlink source -------------------------------------------------------

// The three files no dump carries are read once and kept until the kernel
// announces a change of their device; a device known under another name is
// read again at once.
TEST(NetClassNetlink, SysfsOnlyFilesAreReadAgainOnlyForAnnouncedDevices) {
  NetClassFixture fixture;
  auto eth0 = UpDevice();
  auto eth1 = UpDevice();
  eth1["ifindex"] = "5\n";
  fixture.AddDevice("eth0", eth0);
  fixture.AddDevice("eth1", eth1);
  test::OpenWatch watch;
  watch.Watch(fixture.Tree().DeviceDir("eth0"), "eth0");
  watch.Watch(fixture.Tree().DeviceDir("eth1"), "eth1");
  RecordingLogger log;
  auto c = fixture.Collector(kNetlink, log.Logger());
  const auto assigned = [&](const std::string& device) {
    return Value(Collect(*c), "node_network_address_assign_type", device);
  };
  // The test's own opens are not the collector's.
  const auto setFile = [&](const std::string& device, const std::string& value) {
    test::WriteFile(fixture.Tree().DeviceDir(device) + "/addr_assign_type", value);
    (void)watch.Opened();
  };
  EXPECT_EQ(assigned("eth0"), 3);
  EXPECT_EQ(watch.Opened(), (std::set<std::string>{"eth0", "eth1"}));
  EXPECT_EQ(NetClassCollectorTestPeer::KeptSysfsOnlyFiles(*c), 2u);

  // Changed behind the kernel's back: nothing is read, the kept value stays.
  setFile("eth0", "1\n");
  EXPECT_EQ(assigned("eth0"), 3);
  EXPECT_EQ(watch.Opened(), std::set<std::string>{});
  // Announced: that device alone is read again.
  fixture.Announce(4);
  EXPECT_EQ(assigned("eth0"), 1);
  EXPECT_EQ(watch.Opened(), std::set<std::string>{"eth0"});
  // Announcements lost: every device is read again.
  setFile("eth1", "2\n");
  fixture.LoseAnnouncements();
  EXPECT_EQ(assigned("eth1"), 2);
  EXPECT_EQ(watch.Opened(), (std::set<std::string>{"eth0", "eth1"}));

  // The dump names index 5 otherwise (renamed, or deleted and another device
  // registered under its index): read again, under the new name.
  auto renamed = eth1;
  renamed["name_assign_type"] = "4\n";
  fixture.Tree().AddDevice("new1", renamed);
  watch.Watch(fixture.Tree().DeviceDir("new1"), "new1");
  (void)watch.Opened();
  fixture.Link("eth1").name = "new1";
  const std::vector<Sample> after = Collect(*c);
  EXPECT_EQ(Value(after, "node_network_name_assign_type", "new1"), 4);
  EXPECT_EQ(Devices(after), (std::set<std::string>{"eth0", "new1"}));
  EXPECT_EQ(watch.Opened(), std::set<std::string>{"new1"});
  EXPECT_EQ(NetClassCollectorTestPeer::KeptSysfsOnlyFiles(*c), 2u);
  EXPECT_EQ(log.Records(), std::vector<std::string>{});
}

// A device that the filter does not keep is neither read nor kept.
TEST(NetClassNetlink, OnlyKeptDevicesAreKept) {
  NetClassFixture fixture;
  for (int i = 0; i < 6; ++i) {
    auto files = UpDevice();
    files["ifindex"] = fmt::format("{}\n", i + 2);
    fixture.AddDevice(fmt::format("{}{}", i % 2 == 0 ? "eth" : "cali", i), files);
  }
  auto filter = std::make_shared<const DeviceFilter>(*DeviceFilter::New("", "cali.*"));
  auto c = fixture.Collector(kNetlink, logger::DefaultCollectorLogger(), filter);
  EXPECT_EQ(Devices(Collect(*c)), (std::set<std::string>{"eth0", "eth2", "eth4"}));
  EXPECT_EQ(NetClassCollectorTestPeer::KeptSysfsOnlyFiles(*c), 3u);
}

// Speed and duplex come from the ethtool dump; for an up device it lacks
// because the dump failed, or where the kernel has no ethtool netlink, from
// sysfs. A device the dump leaves out without failing (its driver answers
// EOPNOTSUPP) has none, as sysfs's EINVAL.
TEST(NetClassNetlink, SpeedAndDuplexComeFromTheEthtoolDumpOrWhereItFailedFromSysfs) {
  struct Case {
    std::string name;
    bool entries;  // the dump has the devices' entries
    std::optional<util::Error> failure;
    bool familyMissing;
    std::optional<double> speedBytes;  // of the up device
    std::string duplex;
  };
  const util::Error missing = util::SystemError(ENOENT, "netlink receive");
  const std::vector<Case> cases = {
      {"the dump", true, std::nullopt, false, 125000000, "full"},
      {"left out of the dump", false, std::nullopt, false, std::nullopt, ""},
      {"a failed dump", false, util::SystemError(EIO, "netlink receive"), false, 12500000, "half"},
      {"a dump that failed after the device", true, util::SystemError(EIO, "netlink receive"),
       false, 125000000, "full"},
      {"no ethtool netlink", false, missing, true, 12500000, "half"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    NetClassFixture fixture;
    fixture.AddDevice("up0", UpDevice());
    // What sysfs says differs from the dump, so that the source shows.
    test::WriteFile(fixture.Tree().DeviceDir("up0") + "/speed", "100\n");
    test::WriteFile(fixture.Tree().DeviceDir("up0") + "/duplex", "half\n");
    auto down = UpDevice();
    down["ifindex"] = "6\n";
    down["flags"] = "0x1002\n";
    for (const char* file : {"carrier", "dormant"}) down.erase(file);
    fixture.AddDevice("down0", down);
    fixture.SetLinkModes(cs.entries, cs.failure, cs.familyMissing);
    RecordingLogger log;
    auto c = fixture.Collector(kNetlink, log.Logger());
    const std::vector<Sample> got = Collect(*c);
    EXPECT_EQ(Value(got, "node_network_speed_bytes", "up0"), cs.speedBytes);
    EXPECT_EQ(Value(got, "node_network_speed_bytes", "down0"), std::nullopt);
    for (const Sample& s : got) {
      if (s.name == "node_network_info") {
        EXPECT_EQ(s.labels[3], s.labels[0] == "up0" ? cs.duplex : "") << s.labels[0];
      }
    }
    // Only a failure other than a missing family is worth a record.
    const std::vector<std::string> want =
        cs.failure && !cs.familyMissing
            ? std::vector<std::string>{"DEBUG failed to dump the ethtool link modes "
                                       "error=\"netlink receive: input/output error\""}
            : std::vector<std::string>{};
    EXPECT_EQ(log.Records(), want);
  }
}

// Without IFLA_ALLMULTI (before Linux 6.1) `flags` cannot be built from the
// message: it comes from the device's file, read at every scrape.
TEST(NetClassNetlink, FlagsComeFromSysfsWhenTheMessageHasNoAllmultiCount) {
  NetClassFixture fixture;
  fixture.AddDevice("old0", UpDevice());
  auto other = UpDevice();
  other["ifindex"] = "7\n";
  fixture.AddDevice("new0", other);
  fixture.Link("old0").allmulti.reset();
  auto c = fixture.Collector(kNetlink);
  EXPECT_EQ(Value(Collect(*c), "node_network_flags", "old0"), 0x1003);
  for (const char* device : {"old0", "new0"}) {
    test::WriteFile(fixture.Tree().DeviceDir(device) + "/flags", "0x1103\n");
  }
  const std::vector<Sample> got = Collect(*c);
  EXPECT_EQ(Value(got, "node_network_flags", "old0"), 0x1103);
  EXPECT_EQ(Value(got, "node_network_flags", "new0"), 0x1003);  // the message's
}

// A sysfs-only file that fails for another cause than its device going away
// leaves that device out, with one error line and the scrape marked failed, as
// the sysfs source does; a device the dump has and sysfs does not is reported
// without the three files, silently.
TEST(NetClassNetlink, AFailingSysfsOnlyFileLeavesItsDeviceOutAndFailsTheScrape) {
  NetClassFixture fixture;
  fixture.AddDevice("a", UpDevice());
  auto gone = UpDevice();
  gone["ifindex"] = "5\n";
  fixture.AddLinkOnly("b-gone", gone);
  for (const auto& [name, index] : {std::pair{"d-eio", 6}, std::pair{"e-eio", 7}}) {
    auto files = UpDevice();
    files["ifindex"] = fmt::format("{}\n", index);
    files.erase("addr_assign_type");
    fixture.AddDevice(name, files);
    SysfsTree::Link("/proc/self/mem",
                    fixture.Tree().DeviceDir(name) + "/addr_assign_type");  // EIO
  }
  RecordingLogger log(logger::CollectorLevel::kInfo);
  auto c = fixture.Collector(kNetlink, log.Logger());
  const std::string file = fixture.Tree().ClassNet() + "/d-eio/addr_assign_type";
  for (int scrape = 0; scrape < 2; ++scrape) {
    SCOPED_TRACE(scrape);
    log.Clear();
    prom::MetricSink sink;
    c->Collect(sink);
    EXPECT_TRUE(sink.Failed());
    const std::vector<Sample> got = Samples(sink);
    EXPECT_EQ(Devices(got), (std::set<std::string>{"a", "b-gone"}));
    EXPECT_EQ(Value(got, "node_network_address_assign_type", "b-gone"), std::nullopt);
    EXPECT_EQ(Value(got, "node_network_mtu_bytes", "b-gone"), 1500);
    EXPECT_EQ(log.Records(),
              std::vector<std::string>{
                  "ERROR failed to read the netclass attributes of some devices devices=2 "
                  "error=\"failed to read file \\\"" +
                  file + "\\\": read " + file + ": input/output error\""});
  }
  // Mended and announced: a whole scrape again.
  for (const char* name : {"d-eio", "e-eio"}) {
    const std::string path = fixture.Tree().DeviceDir(name) + "/addr_assign_type";
    std::filesystem::remove(path);
    test::WriteFile(path, "1\n");
  }
  fixture.Announce(6);
  fixture.Announce(7);
  log.Clear();
  prom::MetricSink sink;
  c->Collect(sink);
  EXPECT_FALSE(sink.Failed());
  EXPECT_EQ(Devices(Samples(sink)), (std::set<std::string>{"a", "b-gone", "d-eio", "e-eio"}));
  EXPECT_EQ(log.Records(), std::vector<std::string>{});
}

// Where sysfs cannot be read at all (no root, class/net missing), the devices
// are still reported, without the three sysfs-only
// files; the scrape does not fail and says why at debug level only.
TEST(NetClassNetlink, WithoutSysfsTheDevicesAreReportedWithoutTheSysfsOnlyFiles) {
  struct Case {
    std::string name;
    std::function<void(const SysfsTree&)> arrange;
    std::string root;  // "<root>/..." in place of the tree's root
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {"no sys root",
       [](const SysfsTree&) {},
       "<root>/none",
       {"DEBUG failed to open sysfs error=\"could not read \\\"<root>/none\\\": stat "
        "<root>/none: no such file or directory\""}},
      {"class/net missing",
       [](const SysfsTree& t) { std::filesystem::remove_all(t.ClassNet()); },
       "",
       {"DEBUG Could not read netclass file err=\"cannot access dir \\\"<root>/class/net\\\": "
        "open <root>/class/net: no such file or directory\""}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    NetClassFixture fixture;
    fixture.AddDevice("eth0", UpDevice());
    cs.arrange(fixture.Tree());
    RecordingLogger log;
    auto c =
        fixture.Collector(kNetlink, log.Logger(), nullptr, test::WithRoot(cs.root, fixture.Root()));
    prom::MetricSink sink;
    c->Collect(sink);
    EXPECT_FALSE(sink.Failed());
    const std::vector<Sample> got = Samples(sink);
    EXPECT_EQ(got.size(), 16u);
    for (const char* name : {"node_network_address_assign_type", "node_network_device_id",
                             "node_network_name_assign_type"}) {
      EXPECT_EQ(Value(got, name, "eth0"), std::nullopt) << name;
    }
    EXPECT_EQ(Value(got, "node_network_mtu_bytes", "eth0"), 1500);
    EXPECT_EQ(log.Records(), test::WithRoot(cs.records, fixture.Root()));
  }
}

// A class/net that cannot be opened for another cause than being missing or
// forbidden fails the devices that had to be read, as a device directory that
// fails so does for the sysfs source.
TEST(NetClassNetlink, AClassNetThatFailsOtherwiseLeavesOutTheDevicesToRead) {
  NetClassFixture fixture;
  fixture.AddDevice("eth0", UpDevice());
  std::filesystem::remove_all(fixture.Tree().ClassNet());
  test::WriteFile(fixture.Tree().ClassNet(), "");
  RecordingLogger log(logger::CollectorLevel::kInfo);
  auto c = fixture.Collector(kNetlink, log.Logger());
  prom::MetricSink sink;
  c->Collect(sink);
  EXPECT_TRUE(sink.Failed());
  EXPECT_EQ(Samples(sink), std::vector<Sample>{});
  EXPECT_EQ(
      log.Records(),
      test::WithRoot(std::vector<std::string>{"ERROR failed to read the netclass attributes of "
                                              "some devices devices=1 error=\"cannot access dir "
                                              "\\\"<root>/class/net\\\": open "
                                              "<root>/class/net: not a directory\""},
                     fixture.Root()));
}

TEST(NetClassNetlink, AFailedLinkDumpFailsTheScrape) {
  NetClassFixture fixture;
  fixture.AddDevice("eth0", UpDevice());
  fixture.FailLinkDump(util::SystemError(ENOBUFS, "netlink receive"));
  RecordingLogger log;
  auto c = fixture.Collector(kNetlink, log.Logger());
  prom::MetricSink sink;
  c->Collect(sink);
  EXPECT_TRUE(sink.Failed());
  EXPECT_EQ(Samples(sink), std::vector<Sample>{});
  EXPECT_EQ(log.Records(),
            std::vector<std::string>{"ERROR failed to collect netclass via netlink "
                                     "error=\"netlink receive: no buffer space available\""});
}

// Of two links with one name (a dump interrupted while devices were renamed),
// the last one dumped is reported; no device is reported twice.
TEST(NetClassNetlink, ANameDumpedTwiceIsReportedOnce) {
  NetClassFixture fixture;
  fixture.AddDevice("eth0", UpDevice());
  auto second = UpDevice();
  second["ifindex"] = "9\n";
  second["mtu"] = "9000\n";
  fixture.AddLinkOnly("eth0", second);
  auto c = fixture.Collector(kNetlink);
  const std::vector<Sample> got = Collect(*c);
  EXPECT_EQ(got.size(), 19u - 3u);  // index 9 is not the sysfs device's: no sysfs-only files
  EXPECT_EQ(Value(got, "node_network_mtu_bytes", "eth0"), 9000);
  EXPECT_EQ(Value(got, "node_network_iface_id", "eth0"), 9);
}

// Overlapping scrapes share the kept files and agree with each other.
TEST(NetClassNetlink, OverlappingScrapesAgree) {
  NetClassFixture fixture;
  for (size_t i = 0; i < 96; ++i) {
    auto files = UpDevice();
    files["ifindex"] = fmt::format("{}\n", i + 2);
    files["mtu"] = fmt::format("{}\n", 1000 + i);
    fixture.AddDevice(fmt::format("veth{:03}", i), files);
  }
  RecordingLogger log;
  auto c = fixture.Collector(kNetlink, log.Logger());
  const std::vector<Sample> first = Collect(*c);
  EXPECT_EQ(first.size(), 96u * 19);
  for (int round = 0; round < 3; ++round) {
    if (round == 1) fixture.LoseAnnouncements();
    if (round == 2) fixture.Announce(7);
    std::vector<std::vector<Sample>> got(4);
    std::vector<std::thread> scrapes;
    for (auto& g : got) scrapes.emplace_back([&] { g = Collect(*c); });
    for (auto& t : scrapes) t.join();
    for (const auto& g : got) EXPECT_EQ(g, first);
  }
  EXPECT_EQ(NetClassCollectorTestPeer::KeptSysfsOnlyFiles(*c), 96u);
  EXPECT_EQ(log.Records(), std::vector<std::string>{});
}

// The kept ethtool connection dumps what a connection of its own dumps, keeps
// one descriptor, and serves scrapes that overlap; in a namespace of its own,
// whose devices nothing else changes.
TEST(NetClassNetlink, TheKeptEthtoolConnectionDumpsAsAFreshOne) {
  if (!test::IsRoot()) GTEST_SKIP() << "needs root for a network namespace";
  test::NetNs ns;
  ns.Ip("link add k0 type veth peer name k1");
  ns.Ip("link set k0 up");
  ns.Ip("link set k1 up");
  const auto indices = [](const kernel::LinkModesDump& d) {
    std::vector<int32_t> out;
    for (const kernel::LinkModes& m : d.links) out.push_back(m.index);
    return out;
  };
  // Sockets belong to the namespace of the thread that opens them.
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    const kernel::LinkModesDump fresh = kernel::DumpLinkModes();
    ASSERT_FALSE(fresh.failure) << fresh.failure->Text();
    ASSERT_EQ(fresh.links.size(), 2u);
    const auto kept = KernelLinkModes();
    const int before = test::CountOpenFds(::getpid());
    EXPECT_EQ(indices(kept()), indices(fresh));
    EXPECT_EQ(test::CountOpenFds(::getpid()), before + 1);
    EXPECT_EQ(indices(kept()), indices(fresh));
    EXPECT_EQ(test::CountOpenFds(::getpid()), before + 1);
    // Scrapes that overlap, from threads of the namespace.
    std::vector<std::thread> scrapes;
    std::vector<std::vector<int32_t>> got(4);
    for (auto& g : got) {
      scrapes.emplace_back([&] {
        const int nsFd = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) == 0) g = indices(kept());
        if (nsFd >= 0) ::close(nsFd);
      });
    }
    for (auto& t : scrapes) t.join();
    for (const auto& g : got) EXPECT_EQ(g, indices(fresh));
    EXPECT_EQ(test::CountOpenFds(::getpid()), before + 1);
  }).join();
}

// The kernel's announcements as the kept files take them: the first drain
// knows nothing of before (everything is read), later ones name the devices.
TEST(NetClassNetlink, TheKernelsAnnouncementsStartWithNothingKnown) {
  if (!test::IsRoot()) GTEST_SKIP() << "needs root for a network namespace";
  test::NetNs ns;
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    const SysfsOnlyFiles::ChangeFeed feed = SysfsOnlyFiles::KernelChanges();
    EXPECT_TRUE(feed().lost);
    const kernel::LinkChanges quiet = feed();
    EXPECT_FALSE(quiet.lost);
    EXPECT_EQ(quiet.indices, std::vector<int32_t>{});
    ns.Ip("link add n0 type bridge");
    const kernel::LinkChanges added = feed();
    EXPECT_FALSE(added.lost);
    EXPECT_FALSE(added.indices.empty());
  }).join();
}

}  // namespace
}  // namespace corvane::collectors
