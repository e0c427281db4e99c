// What the service must report inside a test's network namespace, worked out
// from what the kernel publishes there: the metric family names that every
// collector yields, and a small populated namespace to scrape. Shared by the
// end-to-end and load tests. Not thread-safe (runs commands in the namespace).
#ifndef CORVANE_TESTS_INTEGRATION_SERVICE_FAMILIES_H_
#define CORVANE_TESTS_INTEGRATION_SERVICE_FAMILIES_H_

#include <set>
#include <string>

#include "netns.h"

namespace corvane::test {

// A veth pair with addresses, both ends up, and `kArpEntries` permanent IPv4
// neighbours on kVethA: every collector has something to report.
inline constexpr char kVethA[] = "cv0";
inline constexpr char kVethB[] = "cv1";
inline constexpr int kArpEntries = 3;
void PopulateNamespace(const NetNs& ns);

// Every family name the service must expose in `ns` as it is now: the device
// statistics, the class attributes that some device of the namespace has, the
// netstat fields that the field pattern selects, the socket statistics of both
// sockstat files, the ARP entries when there is an IPv4 neighbour, and the
// connection tracking families whose files exist.
std::set<std::string> ExpectedFamilies(const NetNs& ns);

// The families that `ns` gives the collectors that run only when named
// (--collectors=+softnet,+qdisc): softnet's from the columns of
// /proc/net/softnet_stat, qdisc's when some device has a discipline,
// ethtool's when there is a veth device, link's (the bridge port state when
// some bridge has a port).
std::set<std::string> NamedCollectorFamilies(const NetNs& ns, const std::set<std::string>& names);

// Names in `want` missing from `have`, comma-separated ("" when none).
std::string Missing(const std::set<std::string>& want, const std::set<std::string>& have);

}  // namespace corvane::test

#endif  // CORVANE_TESTS_INTEGRATION_SERVICE_FAMILIES_H_
