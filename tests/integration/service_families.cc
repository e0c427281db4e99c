/*
 * Works out metric names from the text the kernel gives inside a namespace, so the expected list
 * follows the running kernel instead of being fixed. ExpectedFamilies runs shell commands through
 * NetNs and hands their output to the small parsers, which all insert into one set, so a name
 * found twice counts once. NamedCollectorFamilies does the same for collectors asked for by name,
 * and Missing compares such a set with another one. Only names are derived here, not values.
 * PopulateNamespace has to run before the expectations are computed if its devices and neighbours
 * are to be counted.
 */
#include "service_families.h"

#include <regex>
#include <sstream>
#include <utility>
#include <vector>

namespace corvane::test {
namespace {

const char* const kDeviceStatistics[] = {
    "receive_bytes",       "receive_packets", "receive_errs",       "receive_drop",
    "receive_fifo",        "receive_frame",   "receive_compressed", "receive_multicast",
    "receive_nohandler",   "transmit_bytes",  "transmit_packets",   "transmit_errs",
    "transmit_drop",       "transmit_fifo",   "transmit_colls",     "transmit_carrier",
    "transmit_compressed",
};

// Class attribute file -> the family it feeds.
const std::pair<const char*, const char*> kClassProperties[] = {
    {"addr_assign_type", "node_network_address_assign_type"},
    {"carrier", "node_network_carrier"},
    {"carrier_changes", "node_network_carrier_changes_total"},
    {"carrier_up_count", "node_network_carrier_up_changes_total"},
    {"carrier_down_count", "node_network_carrier_down_changes_total"},
    {"dev_id", "node_network_device_id"},
    {"dormant", "node_network_dormant"},
    {"flags", "node_network_flags"},
    {"ifindex", "node_network_iface_id"},
    {"iflink", "node_network_iface_link"},
    {"link_mode", "node_network_iface_link_mode"},
    {"mtu", "node_network_mtu_bytes"},
    {"name_assign_type", "node_network_name_assign_type"},
    {"netdev_group", "node_network_net_dev_group"},
    {"speed", "node_network_speed_bytes"},
    {"tx_queue_len", "node_network_transmit_queue_length"},
    {"type", "node_network_protocol_type"},
};

// Tested against protocol and field joined by an underscore. The anchors make regex_search accept
// whole names only: Tcp_InSegs passes, Tcp_InSegsExtra would not. The first alternative takes the
// error counters of any protocol, so Tcp_InErrs passes although the Tcp list lacks it.
const char kNetstatFields[] =
    "^(.*_(InErrors|InErrs)|Ip_Forwarding|Ip(6|Ext)_(InOctets|OutOctets)|Icmp6?_(InMsgs|OutMsgs)|"
    "TcpExt_(Listen.*|Syncookies.*|TCPSynRetrans|TCPTimeouts|TCPOFOQueue|TCPRcvQDrop)|"
    "Tcp_(ActiveOpens|InSegs|OutSegs|OutRsts|PassiveOpens|RetransSegs|CurrEstab)|"
    "Udp6?_(InDatagrams|OutDatagrams|NoPorts|RcvbufErrors|SndbufErrors))$";

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Keeps empty lines, because AddTableFields pairs lines by position and a dropped one would shift
// the pairs after it.
std::vector<std::string> Lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// /proc/net/netstat and /proc/net/snmp: a line of field names, then one of values.
void AddTableFields(const std::string& text, const std::regex& pattern,
                    std::set<std::string>* out) {
  const std::vector<std::string> lines = Lines(text);
  // Steps over pairs and reads only the names line, so a field is expected even when its value is
  // 0. A last line without a partner is ignored.
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    const std::vector<std::string> names = Words(lines[i]);
    if (names.empty()) continue;
    // Words yields no empty strings, so the length is at least 1 and the subtraction cannot wrap.
    const std::string proto = names[0].substr(0, names[0].size() - 1);  // drop the colon
    for (size_t f = 1; f < names.size(); ++f) {
      const std::string combined = proto + "_" + names[f];
      if (std::regex_search(combined, pattern)) out->insert("node_netstat_" + combined);
    }
  }
}

// /proc/net/snmp6: "Ip6InReceives 1", the protocol running up to its "6".
void AddSnmp6Fields(const std::string& text, const std::regex& pattern,
                    std::set<std::string>* out) {
  for (const std::string& line : Lines(text)) {
    const std::vector<std::string> w = Words(line);
    if (w.size() < 2) continue;
    // Splits after the first 6: in Ip6InOctets it is at index 2, giving Ip6 and InOctets, joined
    // as Ip6_InOctets so that the shared pattern applies. Names without a 6 are skipped.
    const size_t six = w[0].find('6');
    if (six == std::string::npos) continue;
    const std::string combined = w[0].substr(0, six + 1) + "_" + w[0].substr(six + 1);
    if (std::regex_search(combined, pattern)) out->insert("node_netstat_" + combined);
  }
}

// Reads a label followed by key and value pairs. "TCP: inuse 5 orphan 0 tw 0 alloc 8 mem 2" gives
// the TCP names inuse, orphan, tw, alloc, mem and mem_bytes.
void AddSockstat(const std::string& text, bool ipv4, std::set<std::string>* out) {
  for (const std::string& line : Lines(text)) {
    const std::vector<std::string> w = Words(line);
    if (w.size() < 3) continue;
    std::string label = w[0];
    if (!label.empty() && label.back() == ':') label.pop_back();
    if (label == "sockets") {
      // The total belongs to no protocol, so the line is left here whichever file it came from;
      // falling through would create a sockets_inuse name.
      if (ipv4) out->insert("node_sockstat_sockets_used");
      continue;
    }
    const std::string prefix = "node_sockstat_" + label + "_";
    out->insert(prefix + "inuse");
    // Visits the keys at odd positions; the bound drops a key that has no value after it.
    for (size_t k = 1; k + 1 < w.size(); k += 2) {
      for (const char* key : {"orphan", "tw", "alloc", "mem", "memory"}) {
        if (w[k] == key) out->insert(prefix + key);
      }
      if (w[k] == "mem") out->insert(prefix + "mem_bytes");
    }
  }
}

}  // namespace

// The pair must exist before it gets addresses, and the device must be there before neighbours are
// added to it. With three entries the IPv4 addresses end in 100 to 102 and the link addresses in
// 10 to 12. More than 90 entries would push that last link octet to three digits, which is not a
// valid octet.
void PopulateNamespace(const NetNs& ns) {
  ns.Ip(std::string("link add ") + kVethA + " type veth peer name " + kVethB);
  ns.Ip(std::string("addr add 10.77.0.1/24 dev ") + kVethA);
  ns.Ip(std::string("addr add 10.77.0.2/24 dev ") + kVethB);
  ns.Ip(std::string("link set ") + kVethA + " up");
  ns.Ip(std::string("link set ") + kVethB + " up");
  for (int i = 0; i < kArpEntries; ++i) {
    ns.Ip("neigh add 10.77.0." + std::to_string(100 + i) +
          " lladdr 02:00:00:00:00:" + std::to_string(10 + i) + " dev " + kVethA + " nud permanent");
  }
}

// A snapshot: devices, neighbours or modules added after the call can make the service expose
// names that are absent here.
std::set<std::string> ExpectedFamilies(const NetNs& ns) {
  std::set<std::string> out;
  for (const char* s : kDeviceStatistics) out.insert(std::string("node_network_") + s + "_total");

  out.insert("node_network_up");
  out.insert("node_network_info");
  std::string attrs;
  // The leading space also separates the first attribute from the shell keyword "in" that precedes
  // the list.
  for (const auto& [attr, family] : kClassProperties) attrs += std::string(" ") + attr;
  // The attributes that read on at least one device (some fail with EINVAL on lo).
  const std::string readable = ns.Sh("for d in /sys/class/net/*/; do for a in" + attrs +
                                     "; do cat \"$d$a\" >/dev/null 2>&1 && echo $a; done; done");
  const std::vector<std::string> readableList = Words(readable);
  // An attribute is echoed once per device that can read it; the set folds those repeats.
  const std::set<std::string> readableSet(readableList.begin(), readableList.end());
  for (const auto& [attr, family] : kClassProperties) {
    if (readableSet.count(attr) != 0) out.insert(family);
  }

  const std::regex pattern(kNetstatFields);
  AddTableFields(ns.Sh("cat /proc/net/netstat"), pattern, &out);
  AddTableFields(ns.Sh("cat /proc/net/snmp"), pattern, &out);
  // Shared by the optional reads below, so it must be tested before the next command overwrites
  // it.
  int st = 0;
  const std::string snmp6 = ns.Sh("cat /proc/net/snmp6 2>/dev/null", &st);
  if (st == 0) AddSnmp6Fields(snmp6, pattern, &out);

  AddSockstat(ns.Sh("cat /proc/net/sockstat"), true, &out);
  const std::string sockstat6 = ns.Sh("cat /proc/net/sockstat6 2>/dev/null", &st);
  if (st == 0) AddSockstat(sockstat6, false, &out);

  // Permanent, reachable, stale ... all count; only NOARP entries do not.
  const std::string neigh = ns.Sh("ip -4 neigh show | grep -v NOARP || true");
  // One name covers any number of neighbours. grep exits with 1 when it prints nothing, hence the
  // "|| true" above.
  if (!neigh.empty()) out.insert("node_arp_entries");

  const std::pair<const char*, std::vector<const char*>> conntrack[] = {
      {"/proc/sys/net/netfilter/nf_conntrack_count", {"node_nf_conntrack_entries"}},
      {"/proc/sys/net/netfilter/nf_conntrack_max", {"node_nf_conntrack_entries_limit"}},
      {"/proc/net/stat/nf_conntrack",
       {"node_nf_conntrack_stat_found", "node_nf_conntrack_stat_invalid",
        "node_nf_conntrack_stat_ignore", "node_nf_conntrack_stat_insert",
        "node_nf_conntrack_stat_insert_failed", "node_nf_conntrack_stat_drop",
        "node_nf_conntrack_stat_early_drop", "node_nf_conntrack_stat_search_restart"}},
  };
  for (const auto& [file, families] : conntrack) {
    // Reading the file, not just checking that it exists, decides whether its whole group of names
    // is expected.
    ns.Sh(std::string("cat ") + file + " >/dev/null 2>&1", &st);
    if (st == 0) out.insert(families.begin(), families.end());
  }
  return out;
}

std::set<std::string> NamedCollectorFamilies(const NetNs& ns, const std::set<std::string>& names) {
  std::set<std::string> out;
  if (names.count("softnet") != 0) {
    // One row is enough, since only the number of columns matters. With 11 columns the flow limit
    // name is added but not the backlog length, which needs a twelfth.
    const std::vector<std::string> first = Words(ns.Sh("head -n 1 /proc/net/softnet_stat"));
    for (const char* f : {"processed", "dropped", "times_squeezed", "received_rps"}) {
      out.insert(std::string("node_softnet_") + f + "_total");
    }
    if (first.size() >= 11) out.insert("node_softnet_flow_limit_count_total");
    if (first.size() >= 12) out.insert("node_softnet_backlog_len");
  }
  if (names.count("qdisc") != 0 && !ns.Sh("tc qdisc show").empty()) {
    for (const char* f : {"bytes_total", "packets_total", "drops_total", "requeues_total",
                          "overlimits_total", "current_queue_length", "backlog_bytes"}) {
      out.insert(std::string("node_qdisc_") + f);
    }
  }
  // veth drivers answer ETHTOOL_GDRVINFO and keep one statistic beside the
  // per-queue ones the default leaves out.
  if (names.count("ethtool") != 0 && !ns.Sh("ip link show type veth").empty()) {
    out.insert("node_ethtool_info");
    out.insert("node_ethtool_peer_ifindex");
  }
  if (names.count("link") != 0) {
    out.insert("node_network_link_info");
    // A veth pair alone has no bridge port, so PopulateNamespace does not bring this name in.
    if (!ns.Sh("bridge link show").empty()) out.insert("node_bridge_port_state");
  }
  return out;
}

// Works one way only: extra names in `have` are ignored. The set's order makes the result sorted,
// so {a, b, c} against {b} gives "a, c".
std::string Missing(const std::set<std::string>& want, const std::set<std::string>& have) {
  std::string out;
  for (const std::string& w : want) {
    if (have.count(w) == 0) out += (out.empty() ? "" : ", ") + w;
  }
  return out;
}

}  // namespace corvane::test
