// What the kernel publishes in a network namespace's /proc/net files and
// under its /sys/class/net, read by parsing of the tests' own (independent of
// the service's readers): the tests that hold the service to those files share
// it. Pure functions over the files' text; thread-safe.
#ifndef CORVANE_TESTS_INTEGRATION_KERNEL_TABLES_H_
#define CORVANE_TESTS_INTEGRATION_KERNEL_TABLES_H_

#include <map>
#include <regex>
#include <string>
#include <vector>

namespace corvane::test {

using Table = std::map<std::string, double>;  // "<Protocol>_<Field>" -> value

// The words of a line, split at white space.
std::vector<std::string> Words(const std::string& line);

// The default field pattern of the protocol counters, as std::regex reads it
// (the same syntax here).
const std::regex& DefaultNetstatFields();

// netstat, snmp and snmp6 merged as the service merges them: snmp over
// netstat, snmp6 over both. snmp6 may be "" (no IPv6).
Table NetStatTable(const std::string& netstat, const std::string& snmp, const std::string& snmp6);

// sockstat and sockstat6 as metric suffixes: "TCP_inuse", "TCP_mem",
// "sockets_used" (IPv4 only). sockstat6 may be "".
Table SockStatTable(const std::string& sockstat, const std::string& sockstat6);

// A class attribute metric and the file under /sys/class/net/<device> it comes from.
struct ClassAttribute {
  std::string metric;
  std::string file;
  std::string type;
  bool sysfsOnly = false;  // no netlink message carries it
};
const std::vector<ClassAttribute>& ClassAttributes();

// The text attribute files that node_network_info reports.
const std::vector<std::string>& ClassTextFiles();

// One device's attribute files; a file that cannot be read is missing.
using ClassFiles = std::map<std::string, std::string>;

// A shell command that prints every attribute file of every device in
// /sys/class/net as "device/file:value" lines (unreadable files left out).
std::string ClassFilesCommand();

// The output of ClassFilesCommand, by device; every one of `devices` has an
// entry, even when none of its files could be read.
std::map<std::string, ClassFiles> ParseClassFiles(const std::string& output,
                                                  const std::vector<std::string>& devices);

}  // namespace corvane::test

#endif  // CORVANE_TESTS_INTEGRATION_KERNEL_TABLES_H_
