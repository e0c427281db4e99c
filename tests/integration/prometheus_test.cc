// The service under a real Prometheus server and promtool: a server in the
// service's own namespace scrapes it every second (the host's path, and the
// namespaces' path as a job of its own) and is queried back through its HTTP
// API; promtool judges the text answer and the protobuf answer decoded to
// text, with only allow-listed lint findings.
#include <arpa/inet.h>
#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "decompress.h"
#include "files.h"
#include "fmt/format.h"
#include "metrics.pb.h"
#include "netns_support.h"
#include "pki.h"
#include "process_state.h"
#include "service_families.h"
#include "temp_dir.h"

namespace corvane::test {
namespace {

using nlohmann::json;
namespace client = io::prometheus::client;

constexpr int kPrometheusPort = 9090;
constexpr char kProtoAccept[] =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

std::string UrlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

constexpr char kPlainJob[] =
    "  - job_name: corvane\n"
    "    static_configs:\n"
    "      - targets: ['127.0.0.1:9122']\n";

// A Prometheus server inside `ns`, scraping the service every second with the
// scrape jobs `jobs` (YAML list items), with its storage in a temporary
// directory.
class PrometheusServer {
 public:
  PrometheusServer(const NetNs& ns, const std::vector<std::string>& flags,
                   const std::string& jobs = kPlainJob)
      : ns_(ns) {
    WriteFile(dir_.File("prometheus.yml"),
              "global:\n"
              "  scrape_interval: 1s\n"
              "  scrape_timeout: 1s\n"
              "scrape_configs:\n" +
                  jobs);
    std::vector<std::string> argv = {
        "prometheus",
        "--config.file=" + dir_.File("prometheus.yml"),
        "--storage.tsdb.path=" + dir_.File("data"),
        "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort),
        "--log.level=warn",
    };
    argv.insert(argv.end(), flags.begin(), flags.end());
    process_ = std::make_unique<Subprocess>(ns.Exec(argv));
  }

  // GET of an API path; the parsed JSON, or null when there is no 200 answer.
  json Api(const std::string& target) const {
    const HttpResponse r = Fetch(ns_, kPrometheusPort, "GET", target);
    if (r.status != 200) return nullptr;
    return json::parse(r.body, nullptr, false);
  }

  // The result vector of an instant query.
  json Query(const std::string& promql) const {
    const json j = Api("/api/v1/query?query=" + UrlEncode(promql));
    if (!j.is_object() || j.value("status", "") != "success") return json::array();
    return j.value("data", json::object()).value("result", json::array());
  }

  // The first active target, once its health is no longer "unknown" and it has
  // been scraped twice; null if that does not happen within 30 seconds.
  json WaitForTarget() const {
    for (int i = 0; i < 300 && process_->Running(); ++i) {
      const json j = Api("/api/v1/targets");
      const json targets =
          j.is_object() ? j.value("data", json::object()).value("activeTargets", json::array())
                        : json::array();
      if (!targets.empty()) {
        const json t = targets[0];
        const json up = Query("up[5s]");
        if (t.value("health", "unknown") != "unknown" && up.size() == 1 &&
            up[0]["values"].size() >= 2) {
          return t;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
  }

  // The active target of `job` once it has been scraped (its health is
  // known); null if that does not happen within 30 seconds.
  json WaitForJob(const std::string& job) const {
    for (int i = 0; i < 300 && process_->Running(); ++i) {
      const json j = Api("/api/v1/targets");
      const json targets =
          j.is_object() ? j.value("data", json::object()).value("activeTargets", json::array())
                        : json::array();
      for (const json& t : targets) {
        if (t.value("scrapePool", "") == job && t.value("health", "unknown") != "unknown") {
          return t;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
  }

  std::string Stderr() const { return process_->Stderr(); }

 private:
  const NetNs& ns_;
  TempDir dir_;
  std::unique_ptr<Subprocess> process_;
};

// The value of the single sample of an instant query, or NaN.
double Scalar(const json& result) {
  if (result.size() != 1) return std::nan("");
  return std::stod(result[0]["value"][1].get<std::string>());
}

std::set<std::string> NamesOf(const json& result) {
  std::set<std::string> out;
  for (const json& s : result) out.insert(s["metric"]["__name__"].get<std::string>());
  return out;
}

struct ScrapeProtocol {
  const char* name;
  std::vector<std::string> flags;
};

void PrintTo(const ScrapeProtocol& p, std::ostream* os) { *os << p.name; }

// Prometheus asks for the text format by default and for the protobuf
// exposition once native histograms are on: both answers get scraped for real.
const ScrapeProtocol kProtocols[] = {
    {"text", {}},
    {"protobuf", {"--enable-feature=native-histograms"}},
};

class PrometheusTest : public ::testing::TestWithParam<ScrapeProtocol> {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace of its own";
    if (!HaveProgram("prometheus")) GTEST_SKIP() << "prometheus is not installed";
  }
};

TEST_P(PrometheusTest, TargetIsUpWithoutScrapeError) {
  NetNs ns;
  CorvaneInstance c(ns);
  PrometheusServer prom(ns, GetParam().flags);
  const json target = prom.WaitForTarget();
  ASSERT_FALSE(target.is_null()) << "no scrape within 30 s; prometheus:\n" << prom.Stderr();
  EXPECT_EQ(target.value("health", ""), "up");
  EXPECT_EQ(target.value("lastError", "?"), "");
  EXPECT_EQ(Scalar(prom.Query("up{job=\"corvane\"}")), 1);
  // Prometheus took in every sample the service offers (with nothing but lo,
  // the number of samples does not change between scrapes).
  EXPECT_EQ(Scalar(prom.Query("scrape_samples_scraped{job=\"corvane\"}")),
            static_cast<double>(c.Scrape().samples.size()));
}

TEST_P(PrometheusTest, KernelValuesAndEveryFamilyComeThrough) {
  NetNs ns;
  PopulateNamespace(ns);
  const auto loRx = [&] { return std::stod(ns.Sh("cat /sys/class/net/lo/statistics/rx_bytes")); };
  const double rxBefore = loRx();
  CorvaneInstance c(ns);
  PrometheusServer prom(ns, GetParam().flags);
  ASSERT_FALSE(prom.WaitForTarget().is_null()) << "prometheus:\n" << prom.Stderr();

  // Scrapes travel over lo, so its counter grows; the stored value was read
  // by a scrape between the two kernel readings.
  const double rx = Scalar(prom.Query("node_network_receive_bytes_total{device=\"lo\"}"));
  const double rxAfter = loRx();
  EXPECT_GE(rx, rxBefore);
  EXPECT_LE(rx, rxAfter);

  EXPECT_EQ(Scalar(prom.Query(fmt::format("node_arp_entries{{device=\"{}\"}}", kVethA))),
            kArpEntries);
  EXPECT_TRUE(prom.Query(fmt::format("node_arp_entries{{device=\"{}\"}}", kVethB)).empty());

  const std::set<std::string> have =
      NamesOf(prom.Query("count by (__name__) ({__name__=~\"node_.+\",job=\"corvane\"})"));
  EXPECT_EQ(Missing(ExpectedFamilies(ns), have), "");
}

TEST_P(PrometheusTest, SelfMetricsAndADeviceFilterComeThrough) {
  NetNs ns;
  PopulateNamespace(ns);
  CorvaneOptions o;
  o.args = {"--self-metrics", std::string("--devices.exclude=") + kVethA};
  CorvaneInstance c(ns, o);
  PrometheusServer prom(ns, GetParam().flags);
  ASSERT_FALSE(prom.WaitForTarget().is_null()) << "prometheus:\n" << prom.Stderr();

  std::set<std::string> succeeded;
  for (const json& s : prom.Query("corvane_scrape_collector_success{job=\"corvane\"} == 1")) {
    succeeded.insert(s["metric"].value("collector", ""));
  }
  EXPECT_EQ(succeeded, (std::set<std::string>{"arp", "conntrack", "netclass", "netdev", "netstat",
                                              "sockstat"}));
  EXPECT_EQ(prom.Query("corvane_scrape_collector_duration_seconds{job=\"corvane\"}").size(), 6u);
  EXPECT_EQ(Scalar(prom.Query("corvane_build_info{job=\"corvane\"}")), 1);
  // The excluded end of the pair, with its neighbours, is in no family; the other end is.
  EXPECT_TRUE(prom.Query(fmt::format("{{device=\"{}\",job=\"corvane\"}}", kVethA)).empty());
  EXPECT_EQ(Scalar(prom.Query(fmt::format("node_network_mtu_bytes{{device=\"{}\"}}", kVethB))),
            std::stod(ns.Sh(fmt::format("cat /sys/class/net/{}/mtu", kVethB))));
}

// The collectors that run only when named are stored too, with their labels
// as tc prints a discipline's handle and parent, and the values the kernel
// gives: the server's own listener, and a UDP socket made for the test.
TEST_P(PrometheusTest, TheNamedCollectorsComeThrough) {
  NetNs ns;
  PopulateNamespace(ns);
  ns.Sh(std::string("tc qdisc add dev ") + kVethA +
        " root handle 1: tbf rate 1mbit burst 8k limit 8k");
  CorvaneOptions o;
  o.args = {"--self-metrics", "--collectors=+softnet,+qdisc,+sockets,+ethtool,+link"};
  CorvaneInstance c(ns, o);
  const int udp = ns.Socket(AF_INET, SOCK_DGRAM);
  ASSERT_GE(udp, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(7400);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  PrometheusServer prom(ns, GetParam().flags);
  ASSERT_FALSE(prom.WaitForTarget().is_null()) << "prometheus:\n" << prom.Stderr();

  std::set<std::string> want = ExpectedFamilies(ns);
  const std::set<std::string> named =
      NamedCollectorFamilies(ns, {"softnet", "qdisc", "ethtool", "link"});
  EXPECT_EQ(named.size(), 6u + 7u + 2u + 1u);
  want.insert(named.begin(), named.end());
  const std::set<std::string> have =
      NamesOf(prom.Query("count by (__name__) ({__name__=~\"node_.+\",job=\"corvane\"})"));
  EXPECT_EQ(Missing(want, have), "");

  std::set<std::string> succeeded;
  for (const json& s : prom.Query("corvane_scrape_collector_success{job=\"corvane\"} == 1")) {
    succeeded.insert(s["metric"].value("collector", ""));
  }
  EXPECT_EQ(succeeded.count("softnet") + succeeded.count("qdisc") + succeeded.count("sockets") +
                succeeded.count("ethtool") + succeeded.count("link"),
            5u);
  EXPECT_EQ(Scalar(prom.Query(fmt::format(
                "node_network_link_info{{device=\"{}\",kind=\"veth\",master=\"\"}}", kVethB))),
            1);
  EXPECT_EQ(Scalar(prom.Query(fmt::format(
                "count(node_qdisc_packets_total{{device=\"{}\",kind=\"tbf\",handle=\"1:\","
                "parent=\"root\"}})",
                kVethA))),
            1);
  const double cpus = std::stod(ns.Sh("wc -l < /proc/net/softnet_stat"));
  EXPECT_EQ(Scalar(prom.Query("count(node_softnet_processed_total{job=\"corvane\"})")), cpus);

  const std::set<std::string> sockets =
      NamesOf(prom.Query("count by (__name__) "
                         "({__name__=~\"node_(tcp|udp)_.+|corvane_sockets_.+\",job=\"corvane\"})"));
  EXPECT_EQ(sockets,
            (std::set<std::string>{
                "corvane_sockets_ports_omitted", "node_tcp_connection_states",
                "node_tcp_listen_queue_length", "node_tcp_listen_queue_limit",
                "node_tcp_receive_queued_bytes", "node_tcp_transmit_queued_bytes",
                "node_udp_receive_queued_bytes", "node_udp_socket_drops", "node_udp_sockets"}));
  EXPECT_EQ(prom.Query("node_tcp_connection_states{job=\"corvane\"}").size(), 11u);
  // The server's listener: its backlog, as ss shows it.
  const double backlog = std::stod(ns.Sh("ss -ltn -H 'sport = :9090' | awk '{ print $3 }'"));
  EXPECT_EQ(
      Scalar(prom.Query(fmt::format(
          "node_tcp_listen_queue_limit{{address=\"127.0.0.1\",port=\"{}\"}}", kPrometheusPort))),
      backlog);
  EXPECT_EQ(Scalar(prom.Query("node_udp_sockets{job=\"corvane\"}")), 1);
  EXPECT_EQ(Scalar(prom.Query("node_udp_socket_drops{address=\"127.0.0.1\",port=\"7400\"}")), 0);
  close(udp);
}

INSTANTIATE_TEST_SUITE_P(Scrape, PrometheusTest, ::testing::ValuesIn(kProtocols),
                         [](const auto& p) { return std::string(p.param.name); });

class PrometheusNetnsTest : public PrometheusTest {};

// A dashboard query as Grafana sends it with every job, instance and device
// chosen and the namespace `inode`, over a rate interval this server's
// one-second scrapes fill.
std::string DashboardQuery(std::string expr, const std::string& inode) {
  const std::vector<std::pair<std::string, std::string>> values = {{"$__rate_interval", "5s"},
                                                                   {"$netns_inode", inode},
                                                                   {"$instance", ".*"},
                                                                   {"$device", ".*"},
                                                                   {"$job", "corvane.*"}};
  for (const auto& [name, value] : values) {
    for (size_t at = expr.find(name); at != std::string::npos; at = expr.find(name, at)) {
      expr.replace(at, name.size(), value);
      at += value.size();
    }
  }
  return expr;
}

// The namespaces' path as a job of its own beside the host's: a namespace held
// by a process in a pod's cgroup, as the kubelet names it, is stored with the
// pod's UID, and its values are the kernel's inside it.
TEST_P(PrometheusNetnsTest, BothPathsAreScrapedAsTwoJobsAndThePodSeriesAreStored) {
  CgroupTree cgroups;
  if (!cgroups.Unavailable().empty()) GTEST_SKIP() << cgroups.Unavailable();
  if (!HaveProgram("nsenter")) GTEST_SKIP() << "needs nsenter (util-linux)";
  NetNs ns;
  PopulateNamespace(ns);
  UnnamedNetns pod;
  ASSERT_NE(pod.Inode(), 0u);
  const OwnerForm form = OwnerForms().front();
  ASSERT_NE(form.podUid, "");
  cgroups.Place(pod.Pid(), form.cgroup);
  pod.Sh(
      "ip link set lo up && bash -c 'for i in 1 2 3 4; do echo hi >/dev/udp/127.0.0.1/9; done'"
      " && ip link add pod0 type veth peer name pod1 && ip link set pod0 up && ip link set pod1 "
      "up");
  // A listener of the pod's, for the dashboard's socket panels.
  Subprocess listener(pod.Exec({"python3", "-c",
                                "import socket, time\n"
                                "s = socket.socket()\n"
                                "s.bind(('127.0.0.1', 8080))\n"
                                "s.listen(8)\n"
                                "time.sleep(120)\n"}));
  const json links = json::parse(test::Run(pod.Exec({"ip", "-s", "-j", "link", "show", "lo"})));
  const double packets = links[0]["stats64"]["rx"]["packets"].get<double>();
  ASSERT_GE(packets, 4);

  CorvaneOptions o;
  o.extraConfig = OurNetnsSection();
  o.args = {"--netns", "--collectors=+sockets"};
  CorvaneInstance c(ns, o);
  PrometheusServer prom(ns, GetParam().flags,
                        std::string(kPlainJob) +
                            "  - job_name: corvane-netns\n"
                            "    metrics_path: /metrics/netns\n"
                            "    static_configs:\n"
                            "      - targets: ['127.0.0.1:9122']\n");
  for (const char* job : {"corvane", "corvane-netns"}) {
    const json target = prom.WaitForJob(job);
    ASSERT_FALSE(target.is_null()) << job << "; prometheus:\n" << prom.Stderr();
    EXPECT_EQ(target.value("health", ""), "up") << job;
    EXPECT_EQ(target.value("lastError", "?"), "") << job;
  }

  // The pod's series, with the labels that say whose it is.
  const std::string selector =
      fmt::format("{{job=\"corvane-netns\",pod_uid=\"{}\",device=\"lo\"}}", form.podUid);
  json rx;
  for (int i = 0; i < 100 && rx.empty(); ++i) {
    rx = prom.Query("node_network_receive_packets_total" + selector);
    if (rx.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(rx.size(), 1u) << rx.dump();
  // Prometheus stores no label of an empty value: the pod's namespace has
  // neither a name nor a container id.
  EXPECT_EQ(rx[0]["metric"].count("netns"), 0u) << rx.dump();
  EXPECT_EQ(rx[0]["metric"].count("container_id"), 0u) << rx.dump();
  EXPECT_EQ(rx[0]["metric"].value("netns_inode", ""), std::to_string(pod.Inode()));
  EXPECT_EQ(Scalar(rx), packets);
  EXPECT_EQ(Scalar(prom.Query("node_network_transmit_packets_total" + selector)),
            links[0]["stats64"]["tx"]["packets"].get<double>());
  // Per pod, as a join on pod_uid would group them: lo and the veth pair.
  const json perPod = prom.Query(
      fmt::format("count by (pod_uid) (node_network_info{{job=\"corvane-netns\",pod_uid=\"{}\"}})",
                  form.podUid));
  EXPECT_EQ(Scalar(perPod), 3);
  EXPECT_GE(Scalar(prom.Query("corvane_netns_read{job=\"corvane-netns\"}")), 1);

  // The host's job has the host's devices and no namespace labels.
  EXPECT_TRUE(prom.Query("{job=\"corvane\",netns_inode!=\"\"}").empty());
  EXPECT_EQ(
      Scalar(prom.Query(fmt::format("node_network_up{{job=\"corvane\",device=\"{}\"}}", kVethA))),
      1);

  // The dashboard: every query of the pods' row answers for this pod from the
  // stored series, and the host's rows show no namespace's series, though
  // both jobs are chosen.
  // First, enough samples of both jobs for a rate.
  json rates;
  for (int i = 0; i < 100 && rates.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rates = prom.Query("count by (job) (rate(node_network_receive_bytes_total[5s]))");
  }
  ASSERT_EQ(rates.size(), 2u) << rates.dump();
  const json dashboard = json::parse(ReadFile(CORVANE_DASHBOARD));
  bool podRow = false;
  size_t podQueries = 0, hostQueries = 0;
  for (const json& panel : dashboard["panels"]) {
    if (panel["type"] == "row") podRow = panel.value("title", "").rfind("Pods", 0) == 0;
    for (const json& target : panel.value("targets", json::array())) {
      const std::string expr =
          DashboardQuery(target.value("expr", ""), std::to_string(pod.Inode()));
      const std::string where = panel.value("title", "") + ": " + expr;
      json got = prom.Query(expr);
      if (!podRow) {
        ++hostQueries;
        for (const json& series : got)
          EXPECT_EQ(series["metric"].count("netns_inode"), 0u) << where;
        continue;
      }
      ++podQueries;
      for (int i = 0; i < 100 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = prom.Query(expr);
      }
      EXPECT_FALSE(got.empty()) << where;
    }
  }
  EXPECT_GT(podQueries, 0u);
  EXPECT_GT(hostQueries, 0u);
}

INSTANTIATE_TEST_SUITE_P(Scrape, PrometheusNetnsTest, ::testing::ValuesIn(kProtocols),
                         [](const auto& p) { return std::string(p.param.name); });

// Prometheus scrapes over HTTPS with a client certificate and basic auth, as a
// job's tls_config and basic_auth say; a wrong password is a target that is
// down with 401.
TEST(PrometheusTls, ScrapesWithAClientCertificateAndBasicAuth) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace of its own";
  if (!HaveProgram("prometheus")) GTEST_SKIP() << "prometheus is not installed";
  NetNs ns;
  TestPki pki;
  const TestPki::Pair server = pki.Issue("localhost", "DNS:localhost,IP:127.0.0.1", false);
  const TestPki::Pair client = pki.Issue("prometheus", "DNS:prometheus.example", true);
  std::string hash = test::Run({"htpasswd", "-nbBC", "10", "prometheus", "s3cret"});
  hash = hash.substr(hash.find(':') + 1, hash.find_first_of("\r\n") - hash.find(':') - 1);
  TempDir dir;
  WriteFile(dir.File("web.yml"),
            "tls_server_config:\n  cert_file: " + server.cert + "\n  key_file: " + server.key +
                "\n  client_auth_type: RequireAndVerifyClientCert\n"
                "  client_ca_file: " +
                pki.CaCert() + "\nbasic_auth_users:\n  prometheus: " + hash + "\n");
  CorvaneOptions o;
  o.waitReady = false;
  o.args = {"--web.config.file=" + dir.File("web.yml")};
  CorvaneInstance c(ns, o);
  const auto job = [&](const std::string& name, const std::string& password) {
    return "  - job_name: " + name +
           "\n"
           "    scheme: https\n"
           "    tls_config:\n"
           "      ca_file: " +
           pki.CaCert() + "\n      cert_file: " + client.cert + "\n      key_file: " + client.key +
           "\n      server_name: localhost\n"
           "    basic_auth:\n"
           "      username: prometheus\n"
           "      password: " +
           password +
           "\n"
           "    static_configs:\n"
           "      - targets: ['127.0.0.1:9122']\n";
  };
  PrometheusServer prom(ns, {}, job("corvane", "s3cret") + job("corvane-wrong", "wrong"));
  const json good = prom.WaitForJob("corvane");
  ASSERT_FALSE(good.is_null()) << "prometheus:\n" << prom.Stderr();
  EXPECT_EQ(good.value("health", ""), "up") << good.dump();
  EXPECT_EQ(good.value("lastError", "?"), "");
  const std::set<std::string> have =
      NamesOf(prom.Query("count by (__name__) ({__name__=~\"node_.+\",job=\"corvane\"})"));
  for (const char* family : {"node_network_up", "node_network_receive_bytes_total",
                             "node_sockstat_sockets_used", "node_netstat_Tcp_InSegs"}) {
    EXPECT_EQ(have.count(family), 1u) << family;
  }
  const json wrong = prom.WaitForJob("corvane-wrong");
  ASSERT_FALSE(wrong.is_null());
  EXPECT_EQ(wrong.value("health", ""), "down");
  EXPECT_NE(wrong.value("lastError", "").find("401"), std::string::npos) << wrong.dump();
}

// --- promtool ---------------------------------------------------------------

struct AllowedFinding {
  std::regex name;
  std::string finding;
};

std::vector<AllowedFinding> LoadAllowList() {
  std::vector<AllowedFinding> out;
  std::ifstream in(PROMTOOL_ALLOW_LIST);
  EXPECT_TRUE(in.good()) << "cannot read " << PROMTOOL_ALLOW_LIST;
  const auto trim = [](std::string s) {
    const size_t b = s.find_first_not_of(' ');
    const size_t e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t a = line.find(" | ");
    const size_t b = line.find(" | ", a + 3);
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos)
        << "bad allow-list line: " << line;
    if (a == std::string::npos || b == std::string::npos) continue;
    out.push_back({std::regex(trim(line.substr(0, a))), trim(line.substr(a + 3, b - a - 3))});
  }
  return out;
}

// Runs promtool check metrics on `exposition`; returns the findings that the
// allow-list does not cover (a format error is always one).
std::vector<std::string> UnallowedFindings(const std::string& exposition) {
  static const std::vector<AllowedFinding> kAllowed = LoadAllowList();
  TempDir dir;
  WriteFile(dir.File("metrics.txt"), exposition);
  int st = 0;
  const std::string out =
      test::Run({"sh", "-c", "promtool check metrics < " + dir.File("metrics.txt") + " 2>&1"}, &st);
  std::vector<std::string> bad;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const size_t sp = line.find(' ');
    const std::string name = line.substr(0, sp);
    const std::string finding = sp == std::string::npos ? "" : line.substr(sp + 1);
    bool ok = false;
    for (const AllowedFinding& a : kAllowed) {
      ok = ok || (finding == a.finding && std::regex_match(name, a.name));
    }
    if (!ok) bad.push_back(line);
  }
  // Status 3 is lint findings only; anything else but 0 is a failure of its own.
  if (st != 0 && st != 3) bad.push_back("promtool exit status " + std::to_string(st));
  return bad;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += s + "\n";
  return out;
}

std::string EscapeLabelValue(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\\')
      out += "\\\\";
    else if (ch == '"')
      out += "\\\"";
    else if (ch == '\n')
      out += "\\n";
    else
      out.push_back(ch);
  }
  return out;
}

std::string EscapeHelp(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\\')
      out += "\\\\";
    else if (ch == '\n')
      out += "\\n";
    else
      out.push_back(ch);
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// The length-delimited protobuf exposition written out in the text format, so
// that promtool (which reads text only) can judge it. Empty on a decoding error,
// with *error set.
std::string ProtoToText(const std::string& body, std::string* error) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  std::string out;
  while (in.CurrentPosition() < static_cast<int>(body.size())) {
    uint32_t size = 0;
    client::MetricFamily mf;
    if (!in.ReadVarint32(&size)) {
      *error = "bad length varint";
      return "";
    }
    const auto limit = in.PushLimit(static_cast<int>(size));
    if (!mf.ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
      *error = "bad MetricFamily message";
      return "";
    }
    in.PopLimit(limit);
    const char* type = mf.type() == client::COUNTER ? "counter"
                       : mf.type() == client::GAUGE ? "gauge"
                                                    : "untyped";
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", mf.name(), EscapeHelp(mf.help()), mf.name(),
                       type);
    for (const client::Metric& m : mf.metric()) {
      std::string labels;
      for (const client::LabelPair& l : m.label()) {
        labels += fmt::format("{}{}=\"{}\"", labels.empty() ? "" : ",", l.name(),
                              EscapeLabelValue(l.value()));
      }
      const double v = mf.type() == client::COUNTER ? m.counter().value()
                       : mf.type() == client::GAUGE ? m.gauge().value()
                                                    : m.untyped().value();
      out += fmt::format("{}{}{} {}\n", mf.name(), labels.empty() ? "" : "{",
                         labels.empty() ? labels : labels + "}", FormatValue(v));
    }
  }
  return out;
}

class PromtoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace of its own";
    if (!HaveProgram("promtool")) GTEST_SKIP() << "promtool is not installed";
  }
};

TEST_F(PromtoolTest, EveryAnswerFormHasOnlyAllowedFindings) {
  NetNs ns;
  PopulateNamespace(ns);
  CorvaneInstance c(ns);
  const HttpResponse plain = c.Get("/metrics");
  ASSERT_EQ(plain.status, 200u);
  const Exposition reference = ParseExposition(plain.body);

  // The request headers of real scrapers (Prometheus 2.42, without and with
  // native histograms), and the other format and coding combinations.
  struct Case {
    const char* what;
    Headers headers;
    bool protobuf;
  };
  const std::vector<Case> cases = {
      {"no headers", {}, false},
      {"Prometheus",
       {{"Accept",
         "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
         "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1"},
        {"Accept-Encoding", "gzip"}},
       false},
      {"Prometheus with native histograms",
       {{"Accept",
         "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding="
         "delimited,application/openmetrics-text;version=1.0.0;q=0.8,application/"
         "openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1"},
        {"Accept-Encoding", "gzip"}},
       true},
      {"protobuf, zstd", {{"Accept", kProtoAccept}, {"Accept-Encoding", "zstd"}}, true},
  };
  for (const Case& cs : cases) {
    const HttpResponse r = c.Get("/metrics", cs.headers);
    ASSERT_EQ(r.status, 200u) << cs.what;
    const std::string coding = r.Header("Content-Encoding");
    const std::string body = coding == "gzip"   ? Gunzip(r.body)
                             : coding == "zstd" ? Unzstd(r.body)
                                                : r.body;
    EXPECT_EQ(r.Header("Content-Type").find("encoding=delimited") != std::string::npos, cs.protobuf)
        << cs.what << ": " << r.Header("Content-Type");
    std::string text = body;
    if (cs.protobuf) {
      std::string error;
      text = ProtoToText(body, &error);
      ASSERT_EQ(error, "") << cs.what;
    }
    EXPECT_EQ(Join(UnallowedFindings(text)), "") << cs.what;

    // Every form carries the same families (values may move between scrapes).
    const Exposition e = ParseExposition(text);
    EXPECT_TRUE(e.errors.empty()) << cs.what;
    EXPECT_EQ(e.FamilyNames(), reference.FamilyNames()) << cs.what;
    EXPECT_EQ(e.type, reference.type) << cs.what;
    EXPECT_EQ(e.help, reference.help) << cs.what;
  }
}

// The collectors that run only when named.
TEST_F(PromtoolTest, TheNamedCollectorsHaveOnlyAllowedFindings) {
  NetNs ns;
  PopulateNamespace(ns);
  CorvaneOptions o;
  o.args = {"--collectors=+softnet,+qdisc,+sockets,+ethtool,+link"};
  CorvaneInstance c(ns, o);
  const HttpResponse r = c.Get("/metrics");
  ASSERT_EQ(r.status, 200u);
  const Exposition e = ParseExposition(r.body);
  EXPECT_EQ(e.type.count("node_softnet_dropped_total"), 1u);
  EXPECT_EQ(e.type.count("node_qdisc_drops_total"), 1u);
  EXPECT_EQ(e.type.count("node_tcp_listen_queue_limit"), 1u);
  EXPECT_EQ(e.type.count("node_ethtool_peer_ifindex"), 1u);
  EXPECT_EQ(e.type.count("node_network_link_info"), 1u);
  EXPECT_EQ(Join(UnallowedFindings(r.body)), "");
}

// The namespaces' path, with every collector that serves there.
TEST_F(PromtoolTest, TheNamespacesPathHasOnlyAllowedFindings) {
  NetNs ns;
  NetNs other;
  PopulateNamespace(other);
  CorvaneOptions o;
  o.extraConfig = OurNetnsSection();
  o.args = {"--netns", "--collectors=+qdisc,+sockets,+ethtool,+link"};
  CorvaneInstance c(ns, o);
  const HttpResponse r = c.Get("/metrics/netns");
  ASSERT_EQ(r.status, 200u);
  const Exposition e = ParseExposition(r.body);
  EXPECT_EQ(e.type.count("corvane_netns_omitted"), 1u);
  EXPECT_TRUE(e.Value("node_network_up",
                      {{"device", kVethA},
                       {"netns", other.Name()},
                       {"netns_inode", std::to_string(InodeOf("/run/netns/" + other.Name()))},
                       {"pod_uid", ""},
                       {"container_id", ""}})
                  .has_value());
  EXPECT_EQ(Join(UnallowedFindings(r.body)), "");
}

TEST_F(PromtoolTest, AllowListCoversOnlyWhatItMustAndFindsRealProblems) {
  // The allow-list lets the fixed names through, and promtool still catches
  // the findings it exists for.
  const std::string fixedNames =
      "# HELP node_netstat_TcpExt_ListenDrops Statistic TcpExtListenDrops.\n"
      "# TYPE node_netstat_TcpExt_ListenDrops untyped\n"
      "node_netstat_TcpExt_ListenDrops 0\n";
  EXPECT_EQ(Join(UnallowedFindings(fixedNames)), "");
  const std::string wrong =
      "# HELP node_network_fooBar_total x\n"
      "# TYPE node_network_fooBar_total gauge\n"
      "node_network_fooBar_total 1\n";
  EXPECT_EQ(UnallowedFindings(wrong).size(), 2u) << Join(UnallowedFindings(wrong));
  EXPECT_FALSE(UnallowedFindings("garbage {{{\n").empty());
}

}  // namespace
}  // namespace corvane::test
