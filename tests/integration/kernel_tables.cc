/*
 * Turns the text of /proc/net and sysfs files into maps that a test can compare with a scrape. The
 * protocol parsers build each key from a line's label and a field name. The device side takes two
 * steps: the attribute and text file lists make up one shell command, and the caller runs it and
 * hands the output back to be sorted by device. An entry added to either list thus reaches the
 * command by itself.
 */
#include "kernel_tables.h"

#include <gtest/gtest.h>

#include <sstream>

namespace corvane::test {

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// One pair of anchors encloses all the alternatives, so a name must match whole: IpExt_InOctets
// and Ip6_InOctets do, Ip_InOctets does not, and Tcp_InErrs passes by the first alternative.
const std::regex& DefaultNetstatFields() {
  static const std::regex kPattern(
      "^(.*_(InErrors|InErrs)|Ip_Forwarding|Ip(6|Ext)_(InOctets|OutOctets)|Icmp6?_(InMsgs|OutMsgs)|"
      "TcpExt_(Listen.*|Syncookies.*|TCPSynRetrans|TCPTimeouts|TCPOFOQueue|TCPRcvQDrop)|"
      "Tcp_(ActiveOpens|InSegs|OutSegs|OutRsts|PassiveOpens|RetransSegs|CurrEstab)|"
      "Udp6?_(InDatagrams|OutDatagrams|NoPorts|RcvbufErrors|SndbufErrors))$");
  return kPattern;
}

Table NetStatTable(const std::string& netstat, const std::string& snmp, const std::string& snmp6) {
  std::map<std::string, Table> protocols;
  for (const std::string* file : {&netstat, &snmp}) {
    // Gathered per file first, so that a later file replaces a protocol's whole table instead of
    // mixing fields into it.
    std::map<std::string, Table> fromFile;
    std::istringstream in(*file);
    // Lines come in pairs, names then values: "Tcp: InSegs OutSegs" over "Tcp: 7 9" gives
    // Tcp_InSegs = 7 and Tcp_OutSegs = 9.
    for (std::string names, values; std::getline(in, names) && std::getline(in, values);) {
      const auto n = Words(names), v = Words(values);
      EXPECT_EQ(n.size(), v.size()) << names;
      const std::string proto = n[0].substr(0, n[0].size() - 1);
      for (size_t i = 1; i < n.size() && i < v.size(); ++i) {
        fromFile[proto][proto + "_" + n[i]] = std::stod(v[i]);
      }
    }
    for (auto& [p, t] : fromFile) protocols[p] = t;
  }
  std::map<std::string, Table> v6;
  std::istringstream in(snmp6);
  for (std::string line; std::getline(in, line);) {
    const auto w = Words(line);
    if (w.size() < 2 || w[0].find('6') == std::string::npos) continue;
    // The protocol ends at the first 6: Ip6InOctets is filed under Ip6 as Ip6_InOctets.
    const std::string proto = w[0].substr(0, w[0].find('6') + 1);
    v6[proto][proto + "_" + w[0].substr(proto.size())] = std::stod(w[1]);
  }
  for (auto& [p, t] : v6) protocols[p] = t;
  Table out;
  for (const auto& [p, t] : protocols) out.insert(t.begin(), t.end());
  return out;
}

Table SockStatTable(const std::string& sockstat, const std::string& sockstat6) {
  Table out;
  for (const std::string* file : {&sockstat, &sockstat6}) {
    std::istringstream in(*file);
    for (std::string line; std::getline(in, line);) {
      const auto w = Words(line);
      if (w.empty()) continue;
      const std::string label = w[0].substr(0, w[0].size() - 1);
      if (label == "sockets") {
        if (file == &sockstat) out["sockets_used"] = std::stod(w[2]);
        continue;
      }
      // A default for lines that carry no inuse field; where one is present, the loop below
      // overwrites the 0.
      out[label + "_inuse"] = 0;
      for (size_t i = 1; i + 1 < w.size(); i += 2) out[label + "_" + w[i]] = std::stod(w[i + 1]);
    }
  }
  return out;
}

// Metric names must keep the 13-character prefix "node_network_", which the netclass test cuts off
// to form the expected help text.
const std::vector<ClassAttribute>& ClassAttributes() {
  static const std::vector<ClassAttribute> kAttributes = {
      {"node_network_address_assign_type", "addr_assign_type", "gauge", true},
      {"node_network_carrier", "carrier", "gauge"},
      {"node_network_carrier_changes_total", "carrier_changes", "counter"},
      {"node_network_carrier_up_changes_total", "carrier_up_count", "counter"},
      {"node_network_carrier_down_changes_total", "carrier_down_count", "counter"},
      {"node_network_device_id", "dev_id", "gauge", true},
      {"node_network_dormant", "dormant", "gauge"},
      {"node_network_flags", "flags", "gauge"},
      {"node_network_iface_id", "ifindex", "gauge"},
      {"node_network_iface_link", "iflink", "gauge"},
      {"node_network_iface_link_mode", "link_mode", "gauge"},
      {"node_network_mtu_bytes", "mtu", "gauge"},
      {"node_network_name_assign_type", "name_assign_type", "gauge", true},
      {"node_network_net_dev_group", "netdev_group", "gauge"},
      {"node_network_speed_bytes", "speed", "gauge"},
      {"node_network_transmit_queue_length", "tx_queue_len", "gauge"},
      {"node_network_protocol_type", "type", "gauge"},
  };
  return kAttributes;
}

const std::vector<std::string>& ClassTextFiles() {
  static const std::vector<std::string> kFiles = {"address", "broadcast", "duplex", "operstate",
                                                  "ifalias"};
  return kFiles;
}

// The empty pattern matches every line, and -H puts the path before each. After the cd that path
// is relative, as in "lo/mtu:65536", the shape ParseClassFiles splits. An empty file prints
// nothing and so counts as missing.
std::string ClassFilesCommand() {
  std::string globs;
  for (const auto& a : ClassAttributes()) globs += " */" + a.file;
  for (const auto& f : ClassTextFiles()) globs += " */" + f;
  return "cd /sys/class/net && grep -s -H ''" + globs;
}

std::map<std::string, ClassFiles> ParseClassFiles(const std::string& output,
                                                  const std::vector<std::string>& devices) {
  std::map<std::string, ClassFiles> all;
  for (const auto& d : devices) all[d];
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    const size_t slash = line.find('/');
    const size_t colon = line.find(':');
    if (slash == std::string::npos || colon == std::string::npos || colon < slash) continue;
    const std::string dev = line.substr(0, slash);
    // Devices the caller did not list are dropped, such as one created after the listing.
    if (all.count(dev) != 0) {
      // Only the first colon separates, so "lo/address:00:00:00:00:00:00" keeps the full address
      // as its value.
      all[dev][line.substr(slash + 1, colon - slash - 1)] = line.substr(colon + 1);
    }
  }
  return all;
}

}  // namespace corvane::test
