// The files operators deploy, read as the tools that consume them would: the
// example configuration, the systemd unit, the Kubernetes manifest and PodMonitor,
// the Grafana dashboard and the alerting rules. Each must agree with the service's defaults,
// keep what the service needs to see the host's network, and name only metrics
// the service documents. The documents and manifests that repeat the service's
// paths by hand must name the ones the build gives (cmake/paths.cmake).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "config/scrape_selection.h"
#include "corvane/paths.h"
#include "temp_dir.h"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

std::string Source(const std::string& relative) {
  return std::string(CORVANE_SOURCE_DIR) + "/" + relative;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string ReadText(const std::string& relative) { return ReadFile(Source(relative)); }

// A file the build writes from a template of deploy/, with the service's paths filled in.
std::string ReadConfigured(const std::string& relative) {
  return ReadFile(std::string(CORVANE_BINARY_DIR) + "/" + relative);
}

// Cuts the text at the last slash, so /var/log/x/y.log gives /var/log/x. A name without a slash
// comes back unchanged, because rfind then returns npos and substr takes everything.
std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Collects the keys of one level only; nested sections need a call of their own. The set puts them
// in string order, whatever their order in the document.
std::set<std::string> Keys(const YAML::Node& map) {
  std::set<std::string> keys;
  for (const auto& kv : map) keys.insert(kv.first.as<std::string>());
  return keys;
}

// Every configuration key the service reads, nested by section.
const std::set<std::string> kTopKeys = {
    "log",        "address",      "port",   "metricsPath", "scrape_uri", "insecure", "devices",
    "collectors", "self_metrics", "limits", "netstat",     "sockets",    "ethtool",  "netns"};
const std::set<std::string> kLogKeys = {"level", "log_path", "max_size", "max_age"};

// Checks that a configuration document uses only keys the service reads.
void ExpectKnownKeys(const YAML::Node& doc, const std::string& where) {
  // ASSERT returns from this helper alone, so the calling test goes on after a document that is
  // not a map. Only the top level and the log section are compared; keys inside devices or
  // collectors are not looked at.
  ASSERT_TRUE(doc.IsMap()) << where;
  for (const std::string& key : Keys(doc)) EXPECT_TRUE(kTopKeys.count(key)) << where << ": " << key;
  // The node is const, so asking for a missing section does not add it. A section written as a
  // bare "log:" counts as present but has no keys, and passes.
  if (doc["log"]) {
    for (const std::string& key : Keys(doc["log"])) {
      EXPECT_TRUE(kLogKeys.count(key)) << where << ": log." << key;
    }
  }
}

// The values are compared as text: the defaults that are numbers are turned into strings first, so
// a port written with a leading zero would differ although it means the same number.
TEST(DeployFiles, ExampleConfigurationSpellsOutTheBuiltInDefaults) {
  const YAML::Node doc = YAML::Load(ReadText("deploy/corvane.yaml"));
  ExpectKnownKeys(doc, "deploy/corvane.yaml");
  const Config defaults;
  // Installing the example must change nothing, and must show every key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"log.level", defaults.logging.level},
      {"log.log_path", defaults.logging.logPath},
      {"log.max_size", defaults.logging.maxSize},
      {"log.max_age", std::to_string(defaults.logging.maxAge)},
      {"address", defaults.address},
      {"port", std::to_string(defaults.port)},
      {"metricsPath", defaults.metricsPath},
  };
  for (const auto& [key, expected] : cases) {
    // A dot separates section and key: log.max_size splits at position 3 into "log" and
    // "max_size", while port has no dot and is looked up at the top level.
    const size_t dot = key.find('.');
    const YAML::Node value =
        dot == std::string::npos ? doc[key] : doc[key.substr(0, dot)][key.substr(dot + 1)];
    // A key that is absent and a key written without a value both fail here, since neither is a
    // scalar. The check comes before as<std::string>(), which throws on a missing node.
    ASSERT_TRUE(value.IsScalar()) << key << " missing";
    EXPECT_EQ(value.as<std::string>(), expected) << key;
  }
}

// The unit as systemd reads it: section -> key -> every value given.
using UnitFile = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// Keeps the values of a repeated key in file order. Nothing is trimmed and lines are not
// continued: the lookups in the tests find a setting only when it is written as Key=value,
// starting in the first column and with no blanks around the equals sign.
UnitFile ParseUnit(const std::string& text) {
  UnitFile unit;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    // The empty test must come first, because line[0] here and front() and back() below need at
    // least one character.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // Both brackets must be there, so the line has at least two characters and the subtraction
    // cannot wrap. "[Service]" has 9 characters and yields the 7 between the brackets.
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    // Only the first equals sign splits the line. "ExecStart=/x --config=/y" gives the key
    // ExecStart and the value "/x --config=/y", with the second sign left in place.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // An assignment with nothing after the sign is stored as one empty string, which keeps "Key="
    // distinct from a key that never appears.
    unit[section][line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return unit;
}

// Merges a setting that is spread over several lines with one that lists all its words on a single
// line, so the unit may use either form. Repeated words collapse and empty values add nothing.
std::set<std::string> Words(const std::vector<std::string>& values) {
  std::set<std::string> words;
  for (const std::string& v : values) {
    std::istringstream in(v);
    for (std::string w; in >> w;) words.insert(w);
  }
  return words;
}

// The names in backquotes of `line`, in their order.
std::vector<std::string> QuotedNames(const std::string& line) {
  std::vector<std::string> names;
  static const std::regex kQuoted("`([a-z0-9_]+)`");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), kQuoted);
       it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

// docs/configuration.md names every collector of the collector table, in its
// order, and its example lists the default set.
TEST(DeployFiles, ConfigurationGuideNamesTheCollectorsOfTheTable) {
  const std::string guide = ReadText("docs/configuration.md");
  std::istringstream lines(guide);
  std::vector<std::string> listed, example;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("| `collectors` |")) {
      listed = QuotedNames(line.substr(line.find(", from ")));
    } else if (line.starts_with("collectors: [")) {
      std::string inside = line.substr(13, line.find(']') - 13);
      for (size_t start = 0; start <= inside.size();) {
        const size_t comma = std::min(inside.find(',', start), inside.size());
        std::string name = inside.substr(start, comma - start);
        name.erase(0, name.find_first_not_of(' '));
        example.push_back(name);
        start = comma + 1;
      }
    }
  }
  EXPECT_EQ(listed, std::vector<std::string>(kCollectorNames.begin(), kCollectorNames.end()));
  EXPECT_EQ(example, DefaultCollectors());
}

TEST(DeployFiles, UnitIsHardenedButSeesTheHostNetwork) {
  UnitFile unit = ParseUnit(ReadConfigured("deploy/corvane.service.in"));
  auto& service = unit["Service"];
  auto one = [&](const std::string& key) {
    const auto it = service.find(key);
    return it == service.end() || it->second.empty() ? std::string() : it->second.back();
  };
  const std::vector<std::pair<std::string, std::string>> required = {
      {"NoNewPrivileges", "yes"}, {"ProtectSystem", "strict"},   {"PrivateTmp", "yes"},
      {"ProtectHome", "yes"},     {"CapabilityBoundingSet", ""}, {"Restart", "on-failure"},
  };
  for (const auto& [key, value] : required) {
    ASSERT_TRUE(service.count(key)) << key;
    EXPECT_EQ(one(key), value) << key;
  }
  EXPECT_NE(one("User"), "");
  EXPECT_NE(one("User"), "root");
  EXPECT_NE(one("User"), "0");
  EXPECT_EQ(one("DynamicUser"), "");

  // rtnetlink for the link and neighbour dumps; IP and local sockets for serving.
  const std::set<std::string> families = Words(service["RestrictAddressFamilies"]);
  for (const char* f : {"AF_NETLINK", "AF_INET", "AF_INET6", "AF_UNIX"}) {
    EXPECT_TRUE(families.count(f)) << f;
  }
  // A private namespace would report its own interfaces; ProcSubset=pid hides /proc/net.
  EXPECT_EQ(service.count("PrivateNetwork"), 0u);
  EXPECT_EQ(service.count("NetworkNamespacePath"), 0u);
  EXPECT_NE(one("ProcSubset"), "pid");

  // The only writable place is the directory of the default log file.
  const std::string logDir = Parent(Config().logging.logPath);
  EXPECT_EQ("/var/log/" + one("LogsDirectory"), logDir);
  EXPECT_EQ(service.count("ReadWritePaths"), 0u);

  EXPECT_GE(std::stoll(one("LimitNOFILE")), 65536);
  const std::string exec = one("ExecStart");
  EXPECT_EQ(exec.rfind("@CORVANE_BINDIR@/corvane", 0), 0u) << exec;
  EXPECT_NE(exec.find(std::string("--config=") + kDefaultConfigFile), std::string::npos) << exec;
  EXPECT_EQ(unit["Install"]["WantedBy"], std::vector<std::string>{"multi-user.target"});
}

// The namespaces' drop-in loosens exactly what reading other namespaces
// needs: the two capabilities, setns into a network namespace, the view of
// other processes; every other line of the unit's hardening stands.
TEST(DeployFiles, NamespacesDropInGrantsOnlyWhatEnteringNeeds) {
  UnitFile dropIn = ParseUnit(ReadText("deploy/netns.conf"));
  ASSERT_EQ(dropIn.size(), 1u) << "a [Service] section only";
  auto& service = dropIn["Service"];
  const std::set<std::string> caps = {"CAP_SYS_ADMIN", "CAP_SYS_PTRACE"};
  EXPECT_EQ(Words(service["CapabilityBoundingSet"]), caps);
  EXPECT_EQ(Words(service["AmbientCapabilities"]), caps);
  EXPECT_EQ(service["RestrictNamespaces"], std::vector<std::string>{"net"});
  EXPECT_EQ(service["ProtectProc"], std::vector<std::string>{"default"});
  EXPECT_EQ(service.size(), 4u) << "nothing else of the unit changes";
  // What it loosens is what the unit sets.
  UnitFile unit = ParseUnit(ReadConfigured("deploy/corvane.service.in"));
  for (const auto& [key, values] : service) EXPECT_TRUE(unit["Service"].count(key)) << key;
}

// The socket stands in for the listener the service would open itself: the
// same port, one socket handed to one service. The drop-in that makes the
// service take it runs the unit's own command with the switch that takes the
// socket, and the socket's comment quotes that drop-in line for line. Both name
// the binary under the install prefix, as the unit does.
TEST(DeployFiles, SocketUnitListensWhereTheServiceWould) {
  const std::string socketText = ReadConfigured("deploy/corvane.socket.in");
  UnitFile socket = ParseUnit(socketText);
  EXPECT_EQ(socket["Socket"]["ListenStream"],
            std::vector<std::string>{std::to_string(Config().port)});
  EXPECT_EQ(socket["Socket"]["Accept"], std::vector<std::string>{"no"});
  EXPECT_EQ(socket["Install"]["WantedBy"], std::vector<std::string>{"sockets.target"});

  const std::string dropInText = ReadConfigured("deploy/socket-activation.conf.in");
  UnitFile dropIn = ParseUnit(dropInText);
  EXPECT_EQ(dropIn["Unit"]["Requires"], std::vector<std::string>{"corvane.socket"});
  EXPECT_EQ(dropIn["Unit"]["After"], std::vector<std::string>{"corvane.socket"});
  UnitFile service = ParseUnit(ReadConfigured("deploy/corvane.service.in"));
  ASSERT_EQ(service["Service"]["ExecStart"].size(), 1u);
  // An empty ExecStart= first: a service may have one command only.
  EXPECT_EQ(
      dropIn["Service"]["ExecStart"],
      (std::vector<std::string>{"", service["Service"]["ExecStart"][0] + " --web.systemd-socket"}));
  EXPECT_EQ(dropIn["Service"]["ExecStart"].back().rfind("@CORVANE_BINDIR@/corvane ", 0), 0u);

  std::istringstream lines(dropInText);
  size_t quoted = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    EXPECT_NE(socketText.find("\n#   " + line + "\n"), std::string::npos) << line;
    ++quoted;
  }
  EXPECT_EQ(quoted, 6u);
}

// The files of the tree that build, install or document the service, by their
// path relative to the source folder; a file with a NUL byte (an image) is left
// out. The tests are not among them: a test that spells out a path compares it
// with what the service does.
std::map<std::string, std::string> TreeTexts() {
  std::map<std::string, std::string> texts;
  for (const char* top : {"README.md", "Makefile", "CMakeLists.txt"}) texts[top] = ReadText(top);
  for (const char* dir : {"cmake", "deploy", "docs", "src"}) {
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(Source(dir))) {
      if (!e.is_regular_file()) continue;
      std::string text = ReadFile(e.path().string());
      if (text.find('\0') != std::string::npos) continue;
      texts[fs::relative(e.path(), CORVANE_SOURCE_DIR).string()] = std::move(text);
    }
  }
  return texts;
}

// The service's paths are written once, in cmake/paths.cmake: the defaults, the unit
// and the Debian control files are generated from it. What repeats them by hand (the
// README, the guides, the example configuration, the Dockerfile and the Kubernetes
// manifest) must name the same ones, so every path under /etc or /var/log in the
// tree is one of the service's or one of the few that belong to other programs.
TEST(DeployFiles, EveryCopyOfTheServicePathsIsTheBuiltInOne) {
  const std::string logDir = kLogDir;
  const std::set<std::string> ours = {
      kConfigDir,
      kDefaultConfigFile,
      kLogDir,
      kDefaultLogFile,
      std::string(kConfigDir) + "/web.yml",  // the web configuration of the guides' examples
  };
  const std::vector<std::string> others = {
      "/etc/prometheus/",  // the Prometheus server's files, in its examples
      "/etc/systemd/",     // systemd's drop-ins and enabled units
      "/etc/corvane-web",  // the Kubernetes mount of the web configuration's secret
      "/etc/localtime",    // the time zone
      "/etc/passwd",       // the system's accounts, where the package makes its user
      "/etc/web.yml",      // the web configuration in an error text's example
  };
  static const RE2 kPath(R"(((?:/etc|/var/log)(?:/[A-Za-z0-9_.\-]*)*))");
  static const RE2 kLogsDirectory(R"(LogsDirectory=([^\s`'"]+))");
  const std::map<std::string, std::string> texts = TreeTexts();
  ASSERT_GT(texts.size(), 50u);
  std::map<std::string, int> named;  // file -> how often it names one of ours
  for (const auto& [file, text] : texts) {
    re2::StringPiece rest(text);
    std::string path;
    while (RE2::FindAndConsume(&rest, kPath, &path)) {
      while (path.size() > 1 && (path.back() == '.' || path.back() == '/')) path.pop_back();
      if (path == "/etc" || path == "/var/log") continue;
      if (ours.count(path)) {
        ++named[file];
        continue;
      }
      const bool foreign = std::any_of(others.begin(), others.end(),
                                       [&](const std::string& o) { return path.starts_with(o); });
      EXPECT_TRUE(foreign) << file << " names " << path << ", not one of the service's paths";
    }
    // systemd names the log directory relative to /var/log.
    rest = text;
    std::string directory;
    while (RE2::FindAndConsume(&rest, kLogsDirectory, &directory)) {
      if (directory.starts_with("@")) continue;  // a template's placeholder
      EXPECT_EQ("/var/log/" + directory, logDir) << file;
    }
  }
  // Where operators look first, the paths are spelled out.
  for (const char* file :
       {"README.md", "docs/configuration.md", "docs/operations.md", "docs/security.md",
        "deploy/corvane.yaml", "deploy/Dockerfile", "deploy/kubernetes/corvane.yaml"}) {
    EXPECT_GT(named[file], 0) << file << " names none of the service's paths";
  }
  // The generated ones name no path of their own.
  for (const char* file :
       {"deploy/corvane.service.in", "deploy/corvane.socket.in", "deploy/socket-activation.conf.in",
        "deploy/debian/conffiles.in", "deploy/debian/postrm.in", "src/config/config_file.h",
        "src/config/command_line.cc", "Makefile"}) {
    EXPECT_EQ(named[file], 0) << file << " spells out a path that cmake/paths.cmake gives";
  }
}

// Returns the first document of that kind, passing over documents that have no kind at all. A
// yaml-cpp node shares ownership of its document's data, so the result stays valid even when the
// caller passed a temporary list.
YAML::Node FindKind(const std::vector<YAML::Node>& docs, const std::string& kind) {
  for (const YAML::Node& d : docs) {
    if (d["kind"] && d["kind"].as<std::string>() == kind) return d;
  }
  ADD_FAILURE() << "no " << kind << " in the manifest";
  return YAML::Node();
}

TEST(DeployFiles, DaemonSetRunsOnEveryNodeInTheHostNetworkUnprivileged) {
  const std::vector<YAML::Node> docs = YAML::LoadAll(ReadText("deploy/kubernetes/corvane.yaml"));
  const YAML::Node ds = FindKind(docs, "DaemonSet");
  const YAML::Node cm = FindKind(docs, "ConfigMap");
  ASSERT_TRUE(ds && cm);
  EXPECT_EQ(ds["apiVersion"].as<std::string>(), "apps/v1");
  const YAML::Node tmpl = ds["spec"]["template"];
  // The API server rejects a DaemonSet whose selector does not match its own pod template. The
  // check runs one way: the template may carry labels the selector does not name.
  for (const auto& kv : ds["spec"]["selector"]["matchLabels"]) {
    EXPECT_EQ(tmpl["metadata"]["labels"][kv.first.as<std::string>()].as<std::string>(),
              kv.second.as<std::string>());
  }
  const YAML::Node pod = tmpl["spec"];
  EXPECT_TRUE(pod["hostNetwork"].as<bool>());
  // Optional flags are tested for presence first, since converting a missing node throws. Absent
  // counts as false here, while hostNetwork above must be written out.
  EXPECT_FALSE(pod["hostPID"] && pod["hostPID"].as<bool>());
  bool toleratesAll = false;
  for (const YAML::Node& t : pod["tolerations"]) {
    // In Kubernetes a toleration without a key and with operator Exists matches every taint, and
    // one without an effect matches every effect. The operator is read only for entries that have
    // neither, and one such entry in the list is enough.
    toleratesAll |= !t["key"] && !t["effect"] && t["operator"].as<std::string>() == "Exists";
  }
  EXPECT_TRUE(toleratesAll) << "a toleration without key and effect, operator Exists";
  EXPECT_TRUE(pod["securityContext"]["runAsNonRoot"].as<bool>());
  // With exactly one container listed, the checks on index 0 below cover the whole list.
  ASSERT_EQ(pod["containers"].size(), 1u);

  const YAML::Node c = pod["containers"][0];
  const YAML::Node sc = c["securityContext"];
  EXPECT_TRUE(sc["readOnlyRootFilesystem"].as<bool>());
  // This must be stated as false, because Kubernetes allows escalation when the field is absent.
  // For privileged, absence is already the restrictive choice.
  EXPECT_FALSE(sc["allowPrivilegeEscalation"].as<bool>());
  EXPECT_FALSE(sc["privileged"] && sc["privileged"].as<bool>());
  EXPECT_FALSE(sc["capabilities"]["add"]);
  EXPECT_EQ(sc["capabilities"]["drop"][0].as<std::string>(), "ALL");
  for (const char* kind : {"requests", "limits"}) {
    for (const char* res : {"cpu", "memory"}) {
      EXPECT_TRUE(c["resources"][kind][res]) << kind << "." << res;
    }
  }

  // The configuration the pods read, and what the probes and annotations assume of it.
  const YAML::Node config = YAML::Load(cm["data"]["corvane.yaml"].as<std::string>());
  // The ConfigMap holds the configuration as a string, so it was parsed a second time as a YAML
  // document of its own and gets the same key check as the example file.
  ExpectKnownKeys(config, "ConfigMap corvane.yaml");
  const Config defaults;
  // The port the service will really use: the ConfigMap's value if it gives one, otherwise the
  // built-in default. Probes and annotations are compared with this result, so they stay right
  // when the ConfigMap leaves the key out.
  const int port = config["port"] ? config["port"].as<int>() : static_cast<int>(defaults.port);
  const std::string metricsPath =
      config["metricsPath"] ? config["metricsPath"].as<std::string>() : defaults.metricsPath;
  const std::string logPath = config["log"]["log_path"]
                                  ? config["log"]["log_path"].as<std::string>()
                                  : defaults.logging.logPath;
  std::map<std::string, int> ports;
  for (const YAML::Node& p : c["ports"])
    ports[p["name"].as<std::string>()] = p["containerPort"].as<int>();
  for (const char* probe : {"livenessProbe", "readinessProbe"}) {
    const YAML::Node get = c[probe]["httpGet"];
    ASSERT_TRUE(get) << probe;
    EXPECT_EQ(get["path"].as<std::string>(), "/healthz") << probe;
    const std::string p = get["port"].as<std::string>();
    // A probe may give its port by name or by number. A name in the map yields that container
    // port; text such as "8080" is not a name there and is converted directly. The count check
    // keeps the lookup from adding an entry of 0 for an unknown name.
    EXPECT_EQ(ports.count(p) ? ports[p] : std::stoi(p), port) << probe;
  }
  const YAML::Node annotations = tmpl["metadata"]["annotations"];
  EXPECT_EQ(annotations["prometheus.io/scrape"].as<std::string>(), "true");
  EXPECT_EQ(annotations["prometheus.io/port"].as<std::string>(), std::to_string(port));
  EXPECT_EQ(annotations["prometheus.io/path"].as<std::string>(), metricsPath);

  // The configuration mounted where the service reads it. The service log goes to
  // standard error, for `kubectl logs`: nothing is written, so there is no log
  // volume and every mount is read-only.
  EXPECT_EQ(logPath, "-");
  std::map<std::string, YAML::Node> volumes;
  for (const YAML::Node& v : pod["volumes"]) volumes[v["name"].as<std::string>()] = v;
  std::map<std::string, YAML::Node> mounts;
  for (const YAML::Node& m : c["volumeMounts"]) mounts[m["mountPath"].as<std::string>()] = m;
  ASSERT_TRUE(mounts.count(kConfigDir));
  // Follows the chain from the mount at the configuration directory to the volume it names, then
  // to that volume's ConfigMap, which must be the one parsed above. A rename at any link of the
  // chain fails here.
  EXPECT_EQ(
      volumes[mounts[kConfigDir]["name"].as<std::string>()]["configMap"]["name"].as<std::string>(),
      cm["metadata"]["name"].as<std::string>());
  EXPECT_FALSE(mounts.count(Parent(defaults.logging.logPath))) << "a log volume";
  // A mount without readOnly is writable by default, so the field must be present and true.
  for (const auto& [path, mount] : mounts) {
    EXPECT_TRUE(mount["readOnly"] && mount["readOnly"].as<bool>()) << path;
  }
  for (const auto& [name, volume] : volumes) {
    EXPECT_FALSE(volume["emptyDir"] || volume["hostPath"]) << "writable volume " << name;
  }
}

// The DaemonSet's exclude pattern, matched against the whole name as the
// service matches it: the host ends of pod interfaces go, the node's own
// devices and the network plugins' one-per-node devices stay.
TEST(DeployFiles, DaemonSetExcludesPodInterfacesOnly) {
  const std::vector<YAML::Node> docs = YAML::LoadAll(ReadText("deploy/kubernetes/corvane.yaml"));
  const YAML::Node cm = FindKind(docs, "ConfigMap");
  const YAML::Node config = YAML::Load(cm["data"]["corvane.yaml"].as<std::string>());
  ASSERT_TRUE(config["devices"]["exclude"]) << "no devices.exclude in the ConfigMap";
  // The pattern is compiled with RE2's syntax. FullMatch below ties it to both ends of the name,
  // so a pattern that fits only a prefix such as "veth" excludes nothing.
  const RE2 exclude(config["devices"]["exclude"].as<std::string>());
  ASSERT_TRUE(exclude.ok()) << exclude.error();
  // The last name has 15 hexadecimal digits, the longest name Linux allows for an interface. The
  // list below holds the same digits with one more, which must stay, so the pattern needs an exact
  // or upper length. It also holds a bridge name of 15 characters, which shows that length alone
  // must not decide.
  for (const char* pod : {"veth3f2a9c1", "vethd41e6b2", "cali8d2f6a41b07", "lxc5e1a9b2c3d4",
                          "lxc_health", "0123456789abcde"}) {
    EXPECT_TRUE(RE2::FullMatch(pod, exclude)) << pod;
  }
  for (const char* node : {"lo", "eth0", "ens3", "enp0s31f6", "bond0", "bond0.100", "cni0",
                           "flannel.1", "cilium_host", "cilium_vxlan", "vxlan.calico", "tunl0",
                           "docker0", "0123456789abcdef", "br-0123456789ab"}) {
    EXPECT_FALSE(RE2::FullMatch(node, exclude)) << node;
  }
}

TEST(DeployFiles, NamespaceAdmitsHostNetworkPods) {
  const std::vector<YAML::Node> docs = YAML::LoadAll(ReadText("deploy/kubernetes/corvane.yaml"));
  const YAML::Node ns = FindKind(docs, "Namespace");
  const YAML::Node ds = FindKind(docs, "DaemonSet");
  ASSERT_TRUE(ns && ds);
  // Admission looks at the labels of the namespace the pod is created in, so the label checked
  // below helps only if the DaemonSet lives in this namespace.
  EXPECT_EQ(ds["metadata"]["namespace"].as<std::string>(),
            ns["metadata"]["name"].as<std::string>());
  // Pod Security admission refuses hostNetwork and hostPort below the privileged level.
  const YAML::Node labels = ns["metadata"]["labels"];
  // Of the Pod Security modes, enforce is the one that rejects pods; warn and audit only report,
  // so a label for either would not do.
  ASSERT_TRUE(labels["pod-security.kubernetes.io/enforce"]);
  EXPECT_EQ(labels["pod-security.kubernetes.io/enforce"].as<std::string>(), "privileged");
}

TEST(DeployFiles, PodsOutrankOrdinaryWorkloads) {
  const std::vector<YAML::Node> docs = YAML::LoadAll(ReadText("deploy/kubernetes/corvane.yaml"));
  const YAML::Node ds = FindKind(docs, "DaemonSet");
  const YAML::Node pc = FindKind(docs, "PriorityClass");
  ASSERT_TRUE(ds && pc);
  const YAML::Node name = ds["spec"]["template"]["spec"]["priorityClassName"];
  ASSERT_TRUE(name) << "priorityClassName on the pods";
  // Pods that name a priority class the cluster does not know are refused at creation, so the two
  // names must match exactly.
  EXPECT_EQ(name.as<std::string>(), pc["metadata"]["name"].as<std::string>());
  EXPECT_EQ(pc["apiVersion"].as<std::string>(), "scheduling.k8s.io/v1");
  // Above the default 0 of ordinary pods; a class of our own may not exceed 10^9,
  // the values above are the system classes'.
  const long long value = pc["value"].as<long long>();
  EXPECT_GT(value, 0);
  EXPECT_LE(value, 1000000000);
  // A global default would give this priority to all pods that name no class, and these pods would
  // no longer stand above them.
  EXPECT_FALSE(pc["globalDefault"] && pc["globalDefault"].as<bool>());
}

TEST(DeployFiles, PodMonitorScrapesTheDaemonSetPods) {
  const std::vector<YAML::Node> docs = YAML::LoadAll(ReadText("deploy/kubernetes/corvane.yaml"));
  const YAML::Node ds = FindKind(docs, "DaemonSet");
  const YAML::Node cm = FindKind(docs, "ConfigMap");
  const YAML::Node pm =
      FindKind(YAML::LoadAll(ReadText("deploy/kubernetes/corvane-podmonitor.yaml")), "PodMonitor");
  ASSERT_TRUE(ds && cm && pm);
  EXPECT_EQ(pm["apiVersion"].as<std::string>(), "monitoring.coreos.com/v1");

  // The pods it selects: every label of the selector on the pod template, in the
  // DaemonSet's namespace.
  const std::string ns = ds["metadata"]["namespace"].as<std::string>();
  const YAML::Node namespaces = pm["spec"]["namespaceSelector"]["matchNames"];
  // Without a matchNames list the monitor looks in its own namespace, so that one must then be the
  // DaemonSet's. With a list, one matching entry is enough.
  if (namespaces) {
    bool found = false;
    for (const YAML::Node& n : namespaces) found |= n.as<std::string>() == ns;
    EXPECT_TRUE(found) << "namespaceSelector misses " << ns;
  } else {
    EXPECT_EQ(pm["metadata"]["namespace"].as<std::string>(), ns);
  }
  const YAML::Node podLabels = ds["spec"]["template"]["metadata"]["labels"];
  const YAML::Node matchLabels = pm["spec"]["selector"]["matchLabels"];
  ASSERT_TRUE(matchLabels && matchLabels.size() > 0) << "an empty selector takes every pod";
  for (const auto& kv : matchLabels) {
    const std::string key = kv.first.as<std::string>();
    ASSERT_TRUE(podLabels[key]) << key;
    EXPECT_EQ(podLabels[key].as<std::string>(), kv.second.as<std::string>()) << key;
  }

  // Each endpoint names a port of the container and the path the service serves.
  std::set<std::string> portNames;
  // Unnamed ports are passed over: a monitor's port field refers to a port by its name, so they
  // cannot be the target of an endpoint.
  for (const YAML::Node& c : ds["spec"]["template"]["spec"]["containers"]) {
    for (const YAML::Node& p : c["ports"]) {
      if (p["name"]) portNames.insert(p["name"].as<std::string>());
    }
  }
  const YAML::Node config = YAML::Load(cm["data"]["corvane.yaml"].as<std::string>());
  const std::string metricsPath =
      config["metricsPath"] ? config["metricsPath"].as<std::string>() : Config().metricsPath;
  const YAML::Node endpoints = pm["spec"]["podMetricsEndpoints"];
  ASSERT_TRUE(endpoints && endpoints.size() > 0);
  for (const YAML::Node& e : endpoints) {
    ASSERT_TRUE(e["port"]) << "an endpoint without a port name";
    EXPECT_TRUE(portNames.count(e["port"].as<std::string>())) << e["port"].as<std::string>();
    // The path must be written out, even where it would equal the operator's own default, so that
    // it can be compared with the path from the ConfigMap.
    ASSERT_TRUE(e["path"]);
    EXPECT_EQ(e["path"].as<std::string>(), metricsPath);
  }
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr), 1);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xf];
  }
  return hex;
}

// The pods read the configuration at start only: the pod template carries the
// checksum of the ConfigMap's text, so that a new configuration rolls them.
TEST(DeployFiles, DaemonSetRollsWhenItsConfigurationChanges) {
  const std::vector<YAML::Node> docs = YAML::LoadAll(ReadText("deploy/kubernetes/corvane.yaml"));
  const YAML::Node ds = FindKind(docs, "DaemonSet");
  const YAML::Node cm = FindKind(docs, "ConfigMap");
  ASSERT_TRUE(ds && cm);
  const YAML::Node checksum = ds["spec"]["template"]["metadata"]["annotations"]["checksum/config"];
  ASSERT_TRUE(checksum) << "no checksum/config annotation on the pod template";
  EXPECT_EQ(checksum.as<std::string>(), Sha256Hex(cm["data"]["corvane.yaml"].as<std::string>()))
      << "the ConfigMap changed: put its new SHA-256 in checksum/config";
}

// The manifest with the lines of one variant taken in: each line that holds
// only "# <marker>..." is followed by commented lines of YAML at its own
// indentation, which lose their "# ".
std::string WithVariant(const std::string& text, const std::string& marker) {
  std::istringstream in(text);
  std::string out, line, indent;
  bool inVariant = false;
  while (std::getline(in, line)) {
    const size_t start = line.find_first_not_of(' ');
    const bool comment = start != std::string::npos && line.compare(start, 2, "# ") == 0;
    if (comment && line.compare(start + 2, marker.size(), marker) == 0) {
      inVariant = true;
      indent = line.substr(0, start);
    } else if (inVariant && comment && line.substr(0, start) == indent) {
      line = indent + line.substr(start + 2);
    } else {
      inVariant = false;
    }
    out += line + "\n";
  }
  return out;
}

// The namespaces variant, taken in: the host's processes, exactly the two
// capabilities that entering a namespace takes, the host's /run/netns seen as
// it changes, and a configuration that --check-config passes with the path on.
TEST(DeployFiles, NamespacesVariantGrantsWhatEnteringNeeds) {
  const std::string shipped = ReadText("deploy/kubernetes/corvane.yaml");
  const std::string variant = WithVariant(shipped, "namespaces variant");
  ASSERT_NE(variant, shipped);
  const std::vector<YAML::Node> docs = YAML::LoadAll(variant);
  const YAML::Node ds = FindKind(docs, "DaemonSet");
  const YAML::Node cm = FindKind(docs, "ConfigMap");
  ASSERT_TRUE(ds && cm);
  const YAML::Node pod = ds["spec"]["template"]["spec"];
  EXPECT_TRUE(pod["hostPID"] && pod["hostPID"].as<bool>());
  EXPECT_TRUE(pod["hostNetwork"].as<bool>());
  const YAML::Node c = pod["containers"][0];
  const YAML::Node sc = c["securityContext"];
  EXPECT_EQ(sc["runAsUser"].as<int>(), 0);
  EXPECT_FALSE(sc["runAsNonRoot"].as<bool>());
  EXPECT_EQ(sc["capabilities"]["add"].as<std::vector<std::string>>(),
            (std::vector<std::string>{"SYS_ADMIN", "SYS_PTRACE"}));
  EXPECT_EQ(sc["capabilities"]["drop"].as<std::vector<std::string>>(),
            std::vector<std::string>{"ALL"});
  EXPECT_FALSE(sc["allowPrivilegeEscalation"].as<bool>());
  EXPECT_FALSE(sc["privileged"].as<bool>());
  EXPECT_TRUE(sc["readOnlyRootFilesystem"].as<bool>());

  YAML::Node mount, volume;
  for (const YAML::Node& m : c["volumeMounts"]) {
    if (m["mountPath"].as<std::string>() == "/run/netns") mount = m;
  }
  ASSERT_TRUE(mount) << "no mount of /run/netns";
  EXPECT_TRUE(mount["readOnly"].as<bool>());
  EXPECT_EQ(mount["mountPropagation"].as<std::string>(), "HostToContainer");
  for (const YAML::Node& v : pod["volumes"]) {
    if (v["name"].as<std::string>() == mount["name"].as<std::string>()) volume = v;
  }
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume["hostPath"]["path"].as<std::string>(), "/run/netns");

  test::TempDir dir;
  const std::string path = dir.File("corvane.yaml");
  std::ofstream(path) << cm["data"]["corvane.yaml"].as<std::string>();
  const config::ConfigFileCheck check = config::CheckConfigFile(path);
  EXPECT_EQ(check.InFileOrder(), std::vector<std::string>{});
  EXPECT_TRUE(check.netns.enabled);
}

// The TLS variant is commented out in the manifests. Its scrapers verify one name,
// the one the guide's server certificate carries; and no file names a Service the
// manifests do not define.
TEST(DeployFiles, KubernetesTlsVariantVerifiesTheNameItsCertificateCarries) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& e : fs::directory_iterator(Source("deploy/kubernetes"))) {
    files[e.path().filename().string()] = ReadFile(e.path().string());
  }
  std::set<std::string> services;
  for (const YAML::Node& d : YAML::LoadAll(files["corvane.yaml"])) {
    if (d["kind"] && d["kind"].as<std::string>() == "Service") {
      services.insert(d["metadata"]["name"].as<std::string>() + "." +
                      d["metadata"]["namespace"].as<std::string>());
    }
  }
  files["docs/operations.md"] = ReadText("docs/operations.md");
  static const RE2 kServiceName(R"(\b([a-z0-9-]+\.[a-z0-9-]+)\.svc\b)");
  for (const auto& [file, text] : files) {
    re2::StringPiece rest(text);
    std::string name;
    while (RE2::FindAndConsume(&rest, kServiceName, &name)) {
      EXPECT_TRUE(services.count(name))
          << file << " names the Service " << name << ", which no manifest defines";
    }
  }

  std::string serverName, scrapeName, certificateName;
  EXPECT_TRUE(RE2::PartialMatch(files["corvane-podmonitor.yaml"], R"(\n\s*#\s+serverName: (\S+)\n)",
                                &serverName));
  EXPECT_TRUE(RE2::PartialMatch(files["prometheus-scrape.yml"], R"(\n\s*#\s+server_name: (\S+)\n)",
                                &scrapeName));
  const std::string& guide = files["docs/operations.md"];
  const size_t section = guide.find("### Kubernetes with TLS");
  ASSERT_NE(section, std::string::npos);
  EXPECT_TRUE(RE2::PartialMatch(guide.substr(section, guide.find("\n### ", section + 1) - section),
                                R"re("subjectAltName=DNS:([^",]+)")re", &certificateName));
  EXPECT_FALSE(certificateName.empty());
  EXPECT_EQ(serverName, certificateName);
  EXPECT_EQ(scrapeName, certificateName);
}

// Metric names in a PromQL expression: identifiers of the families served.
std::set<std::string> MetricNames(const std::string& expr) {
  // The match takes the longest run of name characters after the prefix:
  // "rate(node_x_total{a="b"}[5m])" yields node_x_total. It is a text search, not a PromQL parser,
  // so a label name or quoted string with such a prefix is picked up too.
  static const std::regex kName("(?:node|corvane)_[A-Za-z0-9_]+");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(expr.begin(), expr.end(), kName);
       it != std::sregex_iterator(); ++it) {
    names.insert(it->str());
  }
  return names;
}

// A query may take families by a pattern of their name, a `__name__` matcher: the
// driver statistics, whose names are the drivers' (`node_ethtool_<statistic>`).
const std::regex kNameMatcher(R"re(__name__=~"([^"]*)")re");

std::vector<std::string> NameMatchers(const std::string& expr) {
  std::vector<std::string> patterns;
  for (auto it = std::sregex_iterator(expr.begin(), expr.end(), kNameMatcher);
       it != std::sregex_iterator(); ++it) {
    patterns.push_back((*it)[1].str());
  }
  return patterns;
}

// The fixed start of a name pattern, up to its first character that is not one of a name.
std::string FixedStart(const std::string& pattern) {
  return pattern.substr(0, pattern.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"));
}

// The fixed parts of the name patterns of docs/metrics.md: `node_ethtool_` of
// `node_ethtool_<statistic>`.
std::set<std::string> DocumentedNamePatterns() {
  const std::string doc = ReadText("docs/metrics.md");
  static const std::regex kPattern("`((?:node|corvane)_[A-Za-z0-9_]*)<[^`]*`");
  std::set<std::string> fixed;
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), kPattern);
       it != std::sregex_iterator(); ++it) {
    fixed.insert((*it)[1].str());
  }
  return fixed;
}

std::set<std::string> DocumentedMetrics() {
  const std::string doc = ReadText("docs/metrics.md");
  // The closing back quote must follow the name directly, so a name quoted together with its
  // labels does not count as documented. The capture group leaves the quotes out.
  static const std::regex kCode("`((?:node|corvane)_[A-Za-z0-9_]+)`");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), kCode); it != std::sregex_iterator();
       ++it) {
    names.insert((*it)[1].str());
  }
  return names;
}

std::vector<std::string> DashboardQueries(const nlohmann::json& dashboard) {
  std::vector<std::string> queries;
  for (const auto& panel : dashboard["panels"]) {
    // Panels without queries, such as rows, have no targets; the empty array lets them pass
    // through the loop. A target without an expression adds an empty string, which names no
    // metric.
    for (const auto& target : panel.value("targets", nlohmann::json::array())) {
      queries.push_back(target.value("expr", ""));
    }
  }
  for (const auto& var : dashboard["templating"]["list"]) {
    // Variables filled by a query name metrics as well, and their query text is taken from
    // "definition". Other kinds of variable hold no query and are skipped.
    if (var.value("type", "") == "query") queries.push_back(var["definition"].get<std::string>());
  }
  return queries;
}

std::vector<std::string> RuleExpressions() {
  std::vector<std::string> exprs;
  const YAML::Node rules = YAML::Load(ReadText("deploy/prometheus/corvane-rules.yml"));
  for (const YAML::Node& group : rules["groups"]) {
    for (const YAML::Node& rule : group["rules"]) exprs.push_back(rule["expr"].as<std::string>());
  }
  return exprs;
}

TEST(DeployFiles, DashboardAndRulesNameOnlyDocumentedMetrics) {
  const std::set<std::string> documented = DocumentedMetrics();
  ASSERT_GT(documented.size(), 60u) << "docs/metrics.md lists the families";
  const auto dashboard = nlohmann::json::parse(ReadText("deploy/grafana/corvane-dashboard.json"));
  std::vector<std::string> exprs = DashboardQueries(dashboard);
  const std::vector<std::string> rules = RuleExpressions();
  exprs.insert(exprs.end(), rules.begin(), rules.end());
  const std::set<std::string> patterns = DocumentedNamePatterns();
  size_t named = 0;
  for (const std::string& expr : exprs) {
    // A name pattern keeps to the families of one documented pattern.
    for (const std::string& pattern : NameMatchers(expr)) {
      ++named;
      const std::string fixed = FixedStart(pattern);
      EXPECT_TRUE(std::any_of(patterns.begin(), patterns.end(),
                              [&](const std::string& p) { return fixed.starts_with(p); }))
          << pattern << " is no documented name pattern, in: " << expr;
    }
    for (const std::string& name : MetricNames(std::regex_replace(expr, kNameMatcher, ""))) {
      ++named;
      EXPECT_TRUE(documented.count(name)) << name << " in: " << expr;
    }
  }
  EXPECT_GT(named, 0u);
}

TEST(DeployFiles, DashboardPanelsAreWellFormed) {
  const auto dashboard = nlohmann::json::parse(ReadText("deploy/grafana/corvane-dashboard.json"));
  // These are provided by Grafana and so are not in the dashboard's own list, whose names are
  // added next.
  std::set<std::string> variables = {"__rate_interval", "__interval", "__range"};
  for (const auto& var : dashboard["templating"]["list"])
    variables.insert(var["name"].get<std::string>());
  // Accepts both $job and ${job}, and for ${job:regex} captures just "job", because the capture
  // ends at the first character that cannot be in a name.
  static const std::regex kVariable(R"(\$\{?([A-Za-z_][A-Za-z0-9_]*))");

  std::set<int> ids;
  for (const auto& panel : dashboard["panels"]) {
    const std::string title = panel.value("title", "");
    EXPECT_TRUE(ids.insert(panel["id"].get<int>()).second) << "duplicate id in " << title;
    const auto& pos = panel["gridPos"];
    // Grafana's grid is 24 columns wide: a panel at x 12 with width 12 just fits, one of width 13
    // would reach 25.
    EXPECT_LE(pos["x"].get<int>() + pos["w"].get<int>(), 24) << title;
    // Rows carry no queries, so they leave here, after their id and position have been checked
    // like those of other panels.
    if (panel["type"] == "row") continue;
    ASSERT_FALSE(panel.value("targets", nlohmann::json::array()).empty()) << title;
    std::set<std::string> refIds;
    for (const auto& target : panel["targets"]) {
      const std::string expr = target.value("expr", "");
      EXPECT_FALSE(expr.empty()) << title;
      // The set starts afresh for each panel, so two panels may both have a query A, but one panel
      // may not have it twice.
      EXPECT_TRUE(refIds.insert(target["refId"].get<std::string>()).second) << title;
      for (auto it = std::sregex_iterator(expr.begin(), expr.end(), kVariable);
           it != std::sregex_iterator(); ++it) {
        EXPECT_TRUE(variables.count((*it)[1].str()))
            << "undefined $" << (*it)[1] << " in " << title;
      }
    }
  }
}

// Every panel query keeps to the chosen jobs (one, several or all of them), and a
// device of unknown speed is served as -125000 (-1 Mbit/s): every use of the speed
// keeps to known speeds.
TEST(DeployFiles, DashboardQueriesKeepToTheJobAndKnownSpeeds) {
  const auto dashboard = nlohmann::json::parse(ReadText("deploy/grafana/corvane-dashboard.json"));
  // With or without a name before it: `{__name__=~"..."}` selects by a pattern.
  static const std::regex kSelector(R"(([A-Za-z_:][A-Za-z0-9_:]*)?\{([^}]*)\})");
  static const std::regex kKnownSpeed(R"(\(node_network_speed_bytes\{[^}]*\} > 0\))");
  size_t speeds = 0, podPanels = 0;
  bool podRow = false;
  for (const auto& panel : dashboard["panels"]) {
    // The pods' row reads the namespaces' path, by the namespace chosen; every
    // other row the host's series, which have no namespace.
    if (panel["type"] == "row") podRow = panel.value("title", "").rfind("Pods", 0) == 0;
    podPanels += podRow && panel["type"] != "row";
    for (const auto& target : panel.value("targets", nlohmann::json::array())) {
      const std::string expr = target.value("expr", "");
      const std::string where = panel.value("title", "") + ": " + expr;
      size_t selectors = 0;
      for (auto it = std::sregex_iterator(expr.begin(), expr.end(), kSelector);
           it != std::sregex_iterator(); ++it, ++selectors) {
        const std::string matchers = (*it)[2].str();
        EXPECT_NE(matchers.find(R"(job=~"$job")"), std::string::npos) << where;
        if (!podRow) {
          EXPECT_NE(matchers.find(R"(netns_inode="")"), std::string::npos) << where;
        } else if ((*it)[1].str().rfind("corvane_netns_", 0) != 0) {
          EXPECT_NE(matchers.find(R"(netns_inode=~"$netns_inode")"), std::string::npos) << where;
        }
      }
      EXPECT_GT(selectors, 0u) << where;
      size_t uses = 0;
      for (size_t at = expr.find("node_network_speed_bytes"); at != std::string::npos;
           at = expr.find("node_network_speed_bytes", at + 1)) {
        ++uses;
      }
      const auto filtered = std::distance(
          std::sregex_iterator(expr.begin(), expr.end(), kKnownSpeed), std::sregex_iterator());
      EXPECT_EQ(static_cast<size_t>(filtered), uses) << where;
      speeds += uses;
    }
  }
  EXPECT_GT(speeds, 0u) << "no panel shows the link speed";
  EXPECT_GT(podPanels, 0u) << "no row for the pods";
}

// The dashboard as Grafana reads it. The job selector takes several jobs and offers
// All, which is every job whose name starts with corvane (the shipped scrape jobs'
// names), as the guides promise; the other selectors list what those jobs serve.
// Every panel and query reads the chosen data source. A table of several queries
// merges them into one table (without a transformation Grafana shows one frame
// per query), from instant queries in table form, and has no time-series options.
TEST(DeployFiles, DashboardIsOneOfJobsDataSourceAndTables) {
  const auto dashboard = nlohmann::json::parse(ReadText("deploy/grafana/corvane-dashboard.json"));
  const nlohmann::json datasource = {{"type", "prometheus"}, {"uid", "${datasource}"}};
  size_t variables = 0;
  for (const auto& var : dashboard["templating"]["list"]) {
    if (var.value("type", "") != "query") continue;
    ++variables;
    const std::string name = var["name"];
    EXPECT_EQ(var["datasource"], datasource) << name;
    const std::string definition = var["definition"];
    EXPECT_EQ(var["query"]["query"], definition) << name;
    if (name != "job") {
      EXPECT_NE(definition.find(R"(job=~"$job")"), std::string::npos) << name << ": " << definition;
      continue;
    }
    EXPECT_TRUE(var.value("multi", false));
    EXPECT_TRUE(var.value("includeAll", false));
    const std::string all = var.value("allValue", "");
    const RE2 allJobs(all);
    ASSERT_TRUE(allJobs.ok()) << all;
    for (const char* job : {"corvane", "corvane-tls", "corvane-kubernetes"}) {
      EXPECT_TRUE(RE2::FullMatch(job, allJobs)) << job;
    }
    for (const char* job : {"node", "prometheus", "my-corvane"}) {
      EXPECT_FALSE(RE2::FullMatch(job, allJobs)) << job;
    }
    EXPECT_NE(definition.find("job=~\"" + all + "\""), std::string::npos)
        << "the job selector lists other jobs than All takes: " << definition;
  }
  EXPECT_EQ(variables, 4u);

  size_t tables = 0;
  for (const auto& panel : dashboard["panels"]) {
    if (panel["type"] == "row") continue;
    const std::string title = panel.value("title", "");
    EXPECT_EQ(panel["datasource"], datasource) << title;
    for (const auto& target : panel["targets"])
      EXPECT_EQ(target["datasource"], datasource) << title;
    if (panel["type"] != "table") continue;
    ++tables;
    for (const auto& target : panel["targets"]) {
      EXPECT_EQ(target.value("format", ""), "table") << title;
      EXPECT_TRUE(target.value("instant", false)) << title;
    }
    const auto options = panel.value("options", nlohmann::json::object());
    EXPECT_FALSE(options.contains("legend") || options.contains("tooltip"))
        << title << " has time-series options";
    if (panel["targets"].size() < 2) continue;
    const auto transformations = panel.value("transformations", nlohmann::json::array());
    EXPECT_TRUE(std::any_of(transformations.begin(), transformations.end(),
                            [](const auto& t) { return t.value("id", "") == "merge"; }))
        << title << " joins " << panel["targets"].size() << " queries without a merge";
  }
  EXPECT_GT(tables, 0u);
}

}  // namespace
}  // namespace corvane::config
