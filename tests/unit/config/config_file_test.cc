// The configuration file, read once: the common configuration and the exporter
// settings laid over their defaults, with the messages set-up logs for each.
#include "config/config_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "util/quote.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using config::Config;
using config::ConfigMessage;
using config::ScrapeSelection;
using logger::Level;

// Puts the common settings into one line, so that a mismatch prints both sides in full. Quoting
// makes an empty text visible. Exporter settings, limits and the scrape selection are not part of
// it and have their own checks.
std::string Describe(const Config& c) {
  return fmt::format(
      "level={} log_path={} max_size={} max_age={} address={} port={} metricsPath={}",
      util::Quote(c.logging.level), util::Quote(c.logging.logPath), util::Quote(c.logging.maxSize),
      c.logging.maxAge, util::Quote(c.address), c.port, util::Quote(c.metricsPath));
}

class ConfigFileTest : public testing::Test {
 protected:
  // Opening the stream truncates, so a test can write the same name again for each case. The
  // temporary stream is closed at the end of its statement, before the path is handed out. Binary
  // mode keeps NUL bytes and line ends as given.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Must stay above dir_, which is initialized from it: members are set up in the order of their
  // declaration.
  test::TempDir tmp_;
  const fs::path dir_{tmp_.Path()};
};

// The two records of a common configuration that was read without a fault, in the order in which
// they are logged.
const std::vector<ConfigMessage> LoadedMessages(const std::string& path) {
  return {{Level::kInfo, "Loaded config file from: " + path},
          {Level::kInfo, "CommonConfig file loaded"}};
}

struct LoadCase {
  std::string name;
  std::string content;
  // Gets a default Config and changes only what the file should change, so the cases do not depend
  // on what the defaults are.
  std::function<void(Config&)> want;  // applied to the defaults
  std::string failure;                // "" when the file loads
};

TEST_F(ConfigFileTest, TheFileIsLaidOverTheCommonDefaults) {
  // A bad value costs only its own key: with "port: abc" the port keeps its default and the
  // address is still taken. A fault in the YAML itself costs the whole file, so "port: 9300" ahead
  // of an unclosed list is not used. Nothing after the first document is parsed, which is why the
  // broken third one goes unnoticed. A long bad value is quoted up to 64 characters, so 100 sevens
  // appear as 64 followed by "...".
  const std::vector<LoadCase> cases = {
      {"empty", "", [](Config&) {}, ""},
      {"only comments", "# nothing here\n", [](Config&) {}, ""},
      {"null document", "~\n", [](Config&) {}, ""},
      {"only port", "port: 9300\n", [](Config& c) { c.port = 9300; }, ""},
      {"only level", "log:\n  level: debug\n", [](Config& c) { c.logging.level = "debug"; }, ""},
      {"everything",
       "log:\n  level: warn\n  log_path: /tmp/x.log\n  max_size: 1MB\n  max_age: 3\n"
       "address: 127.0.0.1\nport: 9200\nmetricsPath: /stats\n",
       [](Config& c) {
         // The fields of logging are filled by position: level, log path, maximum size, maximum
         // age.
         c.logging = {"warn", "/tmp/x.log", "1MB", 3};
         c.address = "127.0.0.1";
         c.port = 9200;
         c.metricsPath = "/stats";
       },
       ""},
      {"keys without value", "address:\nport:\nlog:\n  max_size:\n  max_age: ~\n  level: null\n",
       [](Config& c) {
         // A key that is present without a value clears its setting to "" or 0, while an absent
         // key leaves the default. A section such as "log:" without keys changes nothing, as the
         // next case shows.
         c.address = "";
         c.port = 0;
         c.logging.maxSize = "";
         c.logging.maxAge = 0;
         c.logging.level = "";
       },
       ""},
      {"a section without keys", "log:\nport: 9300\n", [](Config& c) { c.port = 9300; }, ""},
      {"keys match with their case", "Port: 1\nmetricspath: /x\nLOG:\n  level: debug\n",
       [](Config&) {}, ""},
      {"unknown keys", "scrape_uri: http://x/\nfoo: [1, 2]\nport: 9300\n",
       [](Config& c) { c.port = 9300; }, ""},
      {"numbers", "port: 99999999999\nlog:\n  max_age: -1\n",
       [](Config& c) {
         // This number does not fit in 32 bits, and the loader takes it, like the negative age,
         // without judging whether it makes sense as a port.
         c.port = 99999999999;
         c.logging.maxAge = -1;
       },
       ""},
      {"number forms", "port: 0x2400\nlog:\n  max_age: 1e1\n",
       [](Config& c) {
         // Whole numbers may be written in other forms: 0x2400 is 2 * 4096 + 4 * 256 = 9216, and
         // 1e1 is 10.
         c.port = 9216;
         c.logging.maxAge = 10;
       },
       ""},
      {"scalars are text", "address: 127\nmetricsPath: \"/a: b\"\nlog:\n  level: true\n",
       [](Config& c) {
         // Where text is wanted, a plain 127 or true is taken as it is written and not turned into
         // a number or a switch.
         c.address = "127";
         c.metricsPath = "/a: b";
         c.logging.level = "true";
       },
       ""},
      {"the last of a repeated key", "port: 1\nport: 2\n", [](Config& c) { c.port = 2; }, ""},
      {"aliases", "base: &p 9400\nport: *p\n", [](Config& c) { c.port = 9400; }, ""},
      {"only the first document", "port: 9300\n---\nport: 9400\n---\n[ not yaml\n",
       [](Config& c) { c.port = 9300; }, ""},
      {"a port that is not a number", "port: abc\naddress: 127.0.0.1\n",
       [](Config& c) { c.address = "127.0.0.1"; },
       "yaml: unmarshal errors: line 1: key \"port\": \"abc\" is not a whole number"},
      {"several bad values",
       "port: \"9300\"\nlog:\n  max_age: [1]\n  level: debug\n  max_size: {a: b}\n"
       "address: 10.0.0.1\nmetricsPath: /1.5\n",
       [](Config& c) {
         // Three keys are refused and the others still apply, even level, which stands between two
         // bad keys of the same section. The quoted "9300" is refused because quotes make it text.
         // All the faults go into one message, in file order.
         c.logging.level = "debug";
         c.address = "10.0.0.1";
         c.metricsPath = "/1.5";
       },
       "yaml: unmarshal errors: line 1: key \"port\": \"9300\" is not a whole number; "
       "line 3: key \"max_age\": a sequence is not a whole number; "
       "line 5: key \"max_size\": a mapping is not text"},
      {"numbers out of range", "port: 99999999999999999999\nlog:\n  max_age: 1.5\n", [](Config&) {},
       "yaml: unmarshal errors: line 1: key \"port\": \"99999999999999999999\" is not in the "
       "range of a whole number; line 3: key \"max_age\": \"1.5\" is not a whole number"},
      {"a section that is not a mapping", "log: debug\nport: 9300\n",
       [](Config& c) { c.port = 9300; },
       "yaml: unmarshal errors: line 1: key \"log\": \"debug\" is not a mapping"},
      {"a long bad value is cut", "port: " + std::string(100, '7') + "x\n", [](Config&) {},
       "yaml: unmarshal errors: line 1: key \"port\": \"" + std::string(64, '7') +
           "\"... is not a whole number"},
      {"a list", "- port: 9300\n", [](Config&) {},
       "yaml: unmarshal errors: line 1: a sequence is not a mapping"},
      {"a scalar", "port 9300\n", [](Config&) {},
       "yaml: unmarshal errors: line 1: \"port 9300\" is not a mapping"},
      {"not YAML", "port: 9300\naddress: [1\n", [](Config&) {},
       "yaml: line 3, column 1: end of sequence flow not found"},
      {"tabs", "port: 9300\nlog:\n\tlevel: debug\n", [](Config&) {},
       "yaml: line 3, column 7: illegal map value"},
  };
  for (const LoadCase& c : cases) {
    const std::string path = Write("corvane.yaml", c.content);
    const config::ConfigFile got = config::LoadConfigFile(path);
    Config want;
    c.want(want);
    EXPECT_EQ(Describe(got.common), Describe(want)) << c.name;
    // After a failure the second record reads "Use default config" even in the cases where the
    // good keys of the file were taken, so it does not prove that every value is a default.
    const std::vector<ConfigMessage> wantMessages =
        c.failure.empty() ? LoadedMessages(path)
                          : std::vector<ConfigMessage>{
                                {Level::kError, "Failed to parse config file: " + c.failure},
                                {Level::kInfo, "Use default config"}};
    EXPECT_EQ(got.commonMessages, wantMessages) << c.name;
  }
}

TEST_F(ConfigFileTest, AFileThatCannotBeReadKeepsTheDefaults) {
  struct Case {
    std::string name;
    std::string path;
    std::string failure;
  };
  const std::string missing = (dir_ / "missing.yaml").string();
  // The file is one long comment and so valid YAML. Only its size, 10 * 1048576 = 10485760 bytes
  // against a limit of 4194304, can be the reason for refusing it.
  const std::string big = Write("big.yaml", std::string(10 << 20, '#'));
  // The first word of each failure tells the step that failed: a missing file fails to open, while
  // a directory opens and then fails to read.
  const std::vector<Case> cases = {
      {"missing", missing, "open " + missing + ": no such file or directory"},
      {"a directory", dir_.string(), "read " + dir_.string() + ": is a directory"},
      {"10 MB", big, "read " + big + ": file larger than 4194304 bytes"},
  };
  for (const Case& c : cases) {
    const config::ConfigFile got = config::LoadConfigFile(c.path);
    EXPECT_EQ(Describe(got.common), Describe(Config{})) << c.name;
    EXPECT_EQ(got.commonMessages, (std::vector<ConfigMessage>{
                                      {Level::kError, "Failed to read config file: " + c.failure},
                                      {Level::kInfo, "Use default config"}}))
        << c.name;
  }
}

TEST_F(ConfigFileTest, GarbageNeverCrashesAndKeepsTheDefaults) {
  // The binary text is given with its length because it begins with a NUL byte, at which a plain
  // literal would end. The nested cases are there to show that depth leads to an error and not to
  // an exhausted stack.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"binary", std::string("\x00\x01\x02\xff\xfe\x7f port: 1\n", 16)},
      {"deep flow nesting", std::string(100000, '[')},
      {"deep block nesting",
       [] {
         std::string s;
         // Each level is indented by one space more than the last. 2500 levels make about 3.1
         // million bytes, which is under the loader's size limit, so the text reaches the parser.
         for (int i = 0; i < 2500; ++i) s += std::string(i, ' ') + "a:\n";
         return s;
       }()},
      {"unclosed flow mapping", "{port: 1, address: x\n"},
  };
  for (const auto& [name, content] : cases) {
    const std::string path = Write("corvane.yaml", content);
    const config::ConfigFile got = config::LoadConfigFile(path);
    EXPECT_EQ(Describe(got.common), Describe(Config{})) << name;
    // Stops the test here if the count differs, because the lines below index both messages.
    ASSERT_EQ(got.commonMessages.size(), 2u) << name;
    EXPECT_EQ(got.commonMessages[0].level, Level::kError) << name;
    // rfind from position 0 asks whether the text starts with the prefix. What follows depends on
    // the kind of garbage and is left open.
    EXPECT_EQ(got.commonMessages[0].text.rfind("Failed to parse config file: yaml: ", 0), 0u)
        << name << ": " << got.commonMessages[0].text;
    EXPECT_EQ(got.commonMessages[1], (ConfigMessage{Level::kInfo, "Use default config"})) << name;
  }
}

// YAML may come in UTF-16 with a byte order mark; the decoder reads it like
// UTF-8 rather than refusing it.
TEST_F(ConfigFileTest, AUtf16FileWithItsMarkIsRead) {
  // The length is given because every second byte is NUL: 2 bytes of mark and 8 characters of 2
  // bytes make 18. The literal is split before the "1" since "\01" would be read as a single octal
  // escape.
  const std::string path = Write("corvane.yaml", std::string("\xff\xfe"
                                                             "p\0o\0r\0t\0:\0 \0"
                                                             "1\0\n\0",
                                                             18));
  const config::ConfigFile got = config::LoadConfigFile(path);
  EXPECT_EQ(got.common.port, 1);
  EXPECT_EQ(got.commonMessages, LoadedMessages(path));
}

TEST_F(ConfigFileTest, AnEmptyConfigOptionReadsTheDefaultFileForTheCommonPartOnly) {
  const config::ConfigFile got = config::LoadConfigFile("");
  ASSERT_FALSE(got.commonMessages.empty());
  // Whether or not this machine has the file, its path is the one read.
  const bool present = fs::exists("/etc/tamlo-exporter/corvane.yaml");
  // What such a file may hold is unknown, so the check looks only for the path, which is in the
  // first message whether reading succeeds or fails.
  EXPECT_NE(got.commonMessages[0].text.find(
                present ? "/etc/tamlo-exporter/corvane.yaml"
                        : "open /etc/tamlo-exporter/corvane.yaml: no such file"),
            std::string::npos)
      << got.commonMessages[0].text;
  // The exporter settings are taken from the option's own, empty, path.
  EXPECT_EQ(got.settingsMessages, (std::vector<ConfigMessage>{{Level::kError, " file not found"}}));
}

TEST_F(ConfigFileTest, TheExporterSettingsComeFromTheSameReading) {
  struct Case {
    std::string name;
    std::string content;
    std::string wantUri;
    bool wantInsecure;
    std::string failure;  // "" for success
  };
  // A switch takes the YAML 1.1 words such as yes and Off, but not a quoted "false", which is
  // text. "---" alone is a document, a null one, and loads quietly; an empty file or one of
  // comments holds no document and gives "EOF". The common part accepts both without an error.
  const std::vector<Case> cases = {
      {"both keys", "scrape_uri: http://x:1/m\ninsecure: true\nport: 1\n", "http://x:1/m", true,
       ""},
      {"YAML 1.1 switch", "insecure: yes\n", "", true, ""},
      {"switch off", "insecure: Off\n", "", false, ""},
      {"keys without value", "scrape_uri:\ninsecure:\n", "", false, ""},
      {"null document", "---\n", "", false, ""},
      {"empty file", "", "", false, "EOF"},
      {"only comments", "# scrape_uri: x\n", "", false, "EOF"},
      {"a bad switch", "insecure: maybe\nscrape_uri: http://y/\n", "http://y/", false,
       "yaml: unmarshal errors: line 1: key \"insecure\": \"maybe\" is not true or false"},
      {"a quoted switch", "insecure: \"false\"\n", "", false,
       "yaml: unmarshal errors: line 1: key \"insecure\": \"false\" is not true or false"},
      {"not YAML", "scrape_uri: [\n", "", false,
       "yaml: line 2, column 1: end of sequence flow not found"},
      // Each reading reports only its own keys.
      {"a bad port", "port: abc\nscrape_uri: http://z/\n", "http://z/", false, ""},
  };
  for (const Case& c : cases) {
    const std::string path = Write("corvane.yaml", c.content);
    const config::ConfigFile got = config::LoadConfigFile(path);
    // Checked for the failing cases too: a bad switch does not stop the address in the same file
    // from being taken.
    EXPECT_EQ(got.settings.scrapeUri, c.wantUri) << c.name;
    EXPECT_EQ(got.settings.insecure, c.wantInsecure) << c.name;
    // A good reading of the exporter settings logs nothing, unlike the common part with its two
    // records.
    const std::vector<ConfigMessage> want =
        c.failure.empty()
            ? std::vector<ConfigMessage>{}
            : std::vector<ConfigMessage>{{Level::kError, "Failed to unpack config: " + c.failure},
                                         {Level::kInfo, "Use default config"}};
    EXPECT_EQ(got.settingsMessages, want) << c.name;
  }
}

TEST_F(ConfigFileTest, TheExporterSettingsOfAPathThatIsNotAFile) {
  const std::string missing = (dir_ / "missing.yaml").string();
  {
    const config::ConfigFile got = config::LoadConfigFile(missing);
    // A path that does not exist gives this one record, without the "Use default config" that
    // follows the other failures.
    EXPECT_EQ(got.settingsMessages,
              (std::vector<ConfigMessage>{{Level::kError, missing + " file not found"}}));
  }
  // A socket has a status but cannot be opened.
  {
    // The name is kept to one letter because sun_path holds only about a hundred bytes and the
    // temporary directory's path takes up part of them.
    const std::string sock = (dir_ / "s").string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less leaves room for the closing NUL, which is already there because addr was
    // zeroed and the copy below does not write one.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    // bind creates the socket's entry in the file system; nothing has to listen on it for this
    // test.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const config::ConfigFile got = config::LoadConfigFile(sock);
    ::close(fd);
    const std::string failure = "open " + sock + ": no such device or address";
    // An open failure is reported twice, once as such and once as the reason for the failed
    // unpacking, before the defaults are announced.
    EXPECT_EQ(got.settingsMessages,
              (std::vector<ConfigMessage>{{Level::kError, "Failed to open config file: " + failure},
                                          {Level::kError, "Failed to unpack config: " + failure},
                                          {Level::kInfo, "Use default config"}}));
  }
  // A directory opens but does not read: a reading failure, not an open one.
  const config::ConfigFile got = config::LoadConfigFile(dir_.string());
  EXPECT_EQ(got.settingsMessages,
            (std::vector<ConfigMessage>{{Level::kError, "Failed to unpack config: read " +
                                                            dir_.string() + ": is a directory"},
                                        {Level::kInfo, "Use default config"}}));
}

// The end of the message for an unknown collector. It is compared as exact text, so a collector
// added to the program has to be added here as well, in the order in which the message lists them.
constexpr char kKnownCollectors[] =
    "(known: arp, conntrack, netclass, netdev, netstat, sockstat, softnet, qdisc, sockets, "
    "ethtool, link)";

TEST_F(ConfigFileTest, LimitsAreTakenFromTheirSection) {
  const config::ConfigFile got = config::LoadConfigFile(
      Write("corvane.yaml",
            "limits:\n  max_waiting_scrapes: 10\n  max_connections_per_client: 16\n"
            "  rate_limit_per_client: true\n"));
  EXPECT_FALSE(got.selectionProblem);
  // Filled by position: waiting scrapes, connections per client, and whether the rate limit
  // applies per client.
  EXPECT_EQ(got.limits, (config::Limits{10, 16, true}));
  // A file without the section gives the default limits.
  EXPECT_EQ(config::LoadConfigFile(Write("corvane.yaml", "port: 1\n")).limits, config::Limits{});
}

TEST_F(ConfigFileTest, TheScrapeSelectionIsTakenOrRefusedWhole) {
  struct Case {
    std::string name;
    std::string content;
    // Left null in the cases that expect a refusal, where the selection must equal the defaults.
    std::function<void(ScrapeSelection&)> want;  // applied to the defaults
    std::string problem;                         // after "<path>:"; "" when taken
  };
  // One bad key refuses the whole selection: with the include "(eth" the good exclude "veth.*" is
  // dropped as well. Unknown keys, which are ignored at the top level, are refused inside these
  // sections, so a slip such as "exlude" does not pass unseen. Only one problem is reported, the
  // one that comes first in the file, whether it concerns a type or a value.
  const std::vector<Case> cases = {
      {"absent keys", "port: 9300\n", [](ScrapeSelection&) {}, ""},
      {"every key",
       "devices:\n  include: \"eth.*|en.*|bond.*\"\n  exclude: \"veth.*|cali.*\"\n"
       "collectors: [sockstat, netdev, arp]\nself_metrics: true\n",
       [](ScrapeSelection& w) {
         // The file lists sockstat, netdev, arp and the expected value has them as arp, netdev,
         // sockstat, so the order in the file has no effect on the result.
         w = {"eth.*|en.*|bond.*", "veth.*|cali.*", {"arp", "netdev", "sockstat"}, true};
       },
       ""},
      {"empty patterns", "devices:\n  include: \"\"\n  exclude:\n", [](ScrapeSelection&) {}, ""},
      {"a section without keys", "devices:\nself_metrics: yes\n",
       [](ScrapeSelection& w) { w.selfMetrics = true; }, ""},
      {"a bad include among good keys",
       "port: 9300\ndevices:\n  include: \"(eth\"\n  exclude: veth.*\n", nullptr,
       "3: devices.include: invalid pattern: missing ): (eth"},
      {"a bad exclude", "devices: {exclude: \"x**\"}\n", nullptr,
       "1: devices.exclude: invalid pattern: bad repetition operator: **"},
      {"an unknown sub-key", "devices:\n  include: eth0\n  exlude: veth.*\n", nullptr,
       "3: devices.exlude: unknown key"},
      {"a repeated sub-key", "devices:\n  exclude: a\n  exclude: b\n", nullptr,
       "3: devices.exclude: repeated key"},
      {"devices not a mapping", "devices: eth0\n", nullptr,
       "1: devices: \"eth0\" is not a mapping"},
      {"a pattern not text", "devices:\n  include: [eth0]\n", nullptr,
       "2: devices.include: a sequence is not text"},
      {"an unknown collector", "collectors: [arp, nfs]\n", nullptr,
       fmt::format("1: collectors: unknown collector \"nfs\" {}", kKnownCollectors)},
      {"a repeated collector", "collectors:\n  - arp\n  - arp\n", nullptr,
       "2: collectors: collector \"arp\" chosen twice"},
      {"an empty list", "collectors: []\n", nullptr, "1: collectors: no collector chosen"},
      {"a list item not text", "collectors:\n  - arp\n  - {netdev: on}\n", nullptr,
       "3: collectors[1]: a mapping is not text"},
      {"collectors not a list", "collectors: arp\n", nullptr,
       "1: collectors: \"arp\" is not a sequence"},
      {"self_metrics not a switch", "self_metrics: sometimes\n", nullptr,
       "1: self_metrics: \"sometimes\" is not true or false"},
      {"the first problem in the file's order",
       "devices:\n  include: \"(\"\nself_metrics: 2\ncollectors: [x]\n", nullptr,
       "2: devices.include: invalid pattern: missing ): ("},
      {"a type problem before a value problem", "self_metrics: 2\ndevices:\n  include: \"(\"\n",
       nullptr, "1: self_metrics: \"2\" is not true or false"},
      {"\"+\" on a collector of the default set", "collectors: [+arp]\n", nullptr,
       "1: collectors: collector \"arp\" runs by default: \"+arp\" adds nothing"},
      {"netstat fields", "netstat:\n  fields: \"Ip_.*|Udp_.*\"\n",
       [](ScrapeSelection& w) { w.netstatFields = "Ip_.*|Udp_.*"; }, ""},
      {"a bad netstat pattern", "netstat: {fields: \"(Ip\"}\n", nullptr,
       "1: netstat.fields: invalid pattern: missing ): (Ip"},
      {"an unknown netstat key", "netstat:\n  field: x\n", nullptr,
       "2: netstat.field: unknown key"},
      {"sockets max ports", "sockets:\n  max_ports: 10\n",
       [](ScrapeSelection& w) { w.socketsMaxPorts = 10; }, ""},
      {"negative max ports", "sockets:\n  max_ports: -10\n", nullptr,
       "2: sockets.max_ports: must be 0 or more"},
      {"the namespaces' section",
       "netns:\n  enabled: true\n  path: /netns\n  include: pod.*\n  exclude: pod-x\n"
       "  unnamed: false\n  max: 20\n",
       [](ScrapeSelection& w) { w.netns = {true, "/netns", "pod.*", "pod-x", false, 20}; }, ""},
      {"a namespace path without its slash", "netns:\n  path: netns\n", nullptr,
       "2: netns.path: \"netns\": it must begin with \"/\""},
      {"a namespace pattern that does not compile", "netns:\n  exclude: \"(x\"\n", nullptr,
       "2: netns.exclude: invalid pattern: missing ): (x"},
      {"a negative namespace bound", "netns:\n  max: -1\n", nullptr,
       "2: netns.max: must be 0 or more"},
      {"an unknown namespace key", "netns:\n  enable: true\n", nullptr,
       "2: netns.enable: unknown key"},
      {"ethtool statistic patterns", "ethtool:\n  include: \"rx_.*\"\n  exclude: \"\"\n",
       [](ScrapeSelection& w) {
         // An exclude given as "" is a value like any other and replaces the default pattern,
         // whatever that is.
         w.ethtoolInclude = "rx_.*";
         w.ethtoolExclude = "";
       },
       ""},
      {"a bad ethtool pattern", "ethtool: {exclude: \"(rx\"}\n", nullptr,
       "1: ethtool.exclude: invalid pattern: missing ): (rx"},
      {"an unknown ethtool key", "ethtool:\n  includes: x\n", nullptr,
       "2: ethtool.includes: unknown key"},
      {"a negative limit", "limits:\n  max_connections_per_client: -1\n", nullptr,
       "2: limits.max_connections_per_client: must be 0 or more"},
      {"an unknown limit", "limits:\n  max_conns: 3\n", nullptr,
       "2: limits.max_conns: unknown key"},
  };
  for (const Case& c : cases) {
    const std::string path = Write("corvane.yaml", c.content);
    const config::ConfigFile got = config::LoadConfigFile(path);
    ScrapeSelection want;
    // A null function is empty and must not be called; want then stays at the defaults.
    if (c.want) c.want(want);
    EXPECT_EQ(got.selection, want) << c.name;
    if (c.problem.empty()) {
      // The text after << is evaluated only if the expectation fails, and then there is a problem
      // to print.
      EXPECT_FALSE(got.selectionProblem) << c.name << ": " << got.selectionProblem->Text();
    } else {
      // Ends the test when there is no problem, since the next line reads through it.
      ASSERT_TRUE(got.selectionProblem) << c.name;
      EXPECT_EQ(got.selectionProblem->Text(), path + ":" + c.problem) << c.name;
    }
    // The rest of the file is read as before, without a word about these keys.
    EXPECT_EQ(got.commonMessages, LoadedMessages(path)) << c.name;
    EXPECT_EQ(got.settingsMessages, std::vector<ConfigMessage>{}) << c.name;
  }
  // A refused selection does not touch the common part: the port from the same file is still used.
  const config::ConfigFile withPort =
      config::LoadConfigFile(Write("corvane.yaml", "port: 9300\ncollectors: []\n"));
  EXPECT_EQ(withPort.common.port, 9300);

  // A file that is not YAML keeps every default, these too, as it always has.
  const config::ConfigFile broken =
      config::LoadConfigFile(Write("corvane.yaml", "devices:\n  include: [\n"));
  EXPECT_EQ(broken.selection, ScrapeSelection{});
  // A file that does not parse is not a selection problem. It is reported through the common
  // messages instead, so the two kinds of failure can be told apart.
  EXPECT_FALSE(broken.selectionProblem);
}

// Loading stops at the first problem, while the check collects them all. The expected lists are
// complete and ordered, so an extra, missing or misplaced entry fails.
TEST_F(ConfigFileTest, CheckConfigReportsEveryScrapeSelectionProblem) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> problems;  // each after "<path>:"
  };
  const std::vector<Case> cases = {
      {"every key, good",
       "devices:\n  include: \"eth.*\"\n  exclude: \"\"\ncollectors: [netdev]\n"
       "self_metrics: on\n",
       {}},
      {"one of each",
       "port: 9300\ndevices:\n  include: \"(eth\"\n  exclud: veth.*\n"
       "collectors: [arp, nfs]\nself_metrics: maybe\nlog:\n  level: loud\n",
       {"3: devices.include: invalid pattern: missing ): (eth", "4: devices.exclud: unknown key",
        fmt::format("5: collectors: unknown collector \"nfs\" {}", kKnownCollectors),
        "6: self_metrics: \"maybe\" is not true or false",
        "8: log.level: \"loud\" is not debug, info or warn"}},
      {"both patterns and an empty list",
       "collectors: []\ndevices: {include: \"[\", exclude: \"(\"}\n",
       {"1: collectors: no collector chosen", "2: devices.include: invalid pattern: missing ]: [",
        "2: devices.exclude: invalid pattern: missing ): ("}},
      {"both ethtool patterns",
       "ethtool:\n  include: \"[\"\n  exclude: \"(\"\n",
       {"2: ethtool.include: invalid pattern: missing ]: [",
        "3: ethtool.exclude: invalid pattern: missing ): ("}},
      {"every problem of a list, each at its item",
       "collectors:\n  - arp\n  - nfs\n  - arp\n",
       {fmt::format("3: collectors: unknown collector \"nfs\" {}", kKnownCollectors),
        "4: collectors: collector \"arp\" chosen twice"}},
  };
  for (const Case& c : cases) {
    const std::string path = Write("corvane.yaml", c.content);
    std::vector<std::string> want;
    // The cases leave the path out because it lies in a temporary directory; with it a line reads
    // "<path>:3: devices.include: ...".
    for (const std::string& p : c.problems) want.push_back(path + ":" + p);
    EXPECT_EQ(config::CheckConfigFile(path).InFileOrder(), want) << c.name;
  }
  // An empty file (or one of comments only) is read with the defaults, but
  // start-up logs that the exporter settings found no document.
  for (const std::string& empty : {std::string(), std::string("# nothing yet\n")}) {
    const std::string path = Write("corvane.yaml", empty);
    // The whole list is compared, so this notice must be the only entry for such a file.
    EXPECT_EQ(
        config::CheckConfigFile(path).InFileOrder(),
        std::vector<std::string>{path + ": holds no YAML document: start-up keeps every default "
                                        "and logs \"Failed to unpack config: EOF\""})
        << testing::PrintToString(empty);
  }
}

}  // namespace
}  // namespace corvane
