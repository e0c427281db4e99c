// The ethtool collector's CPU per scrape against its kernel floor, in one
// process (collector_floor.h). The floor makes exactly the kernel reads of a
// scrape once the statistic names are kept, with raw system calls: a datagram
// socket, per device ETHTOOL_GDRVINFO and ETHTOOL_GSTATS (for the count it
// answered the first time), the socket closed; then a generic netlink socket,
// the "ethtool" family looked up and one ETHTOOL_MSG_STATS_GET dump of the
// four groups read to its end, nothing decoded. The scrape's link dump, which
// the collector shares with the others, is made before each block of
// scrapes and not counted; the floor takes its device names from it once.
// Run it in the namespace under test:
//   ip netns exec NS build/bench/ethtool_floor [--rounds 9] [--runs 20]
#include <linux/ethtool.h>
#include <linux/ethtool_netlink.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "collector_floor.h"
#include "collectors/ethtool.h"
#include "collectors/scrape.h"
#include "config/scrape_selection.h"
#include "prom/metric.h"

namespace {

alignas(8) unsigned char gRecv[64 * 1024];

struct Device {
  std::string name;
  std::vector<uint64_t> stats;  // header and values of ETHTOOL_GSTATS, as u64 words
  uint32_t count = 0;
};

int Ioctl(int fd, const std::string& name, void* data) {
  ifreq r{};
  std::memcpy(r.ifr_name, name.data(), std::min(name.size(), sizeof r.ifr_name - 1));
  r.ifr_data = static_cast<char*>(data);
  return ioctl(fd, SIOCETHTOOL, &r);
}

// The statistic count of each device, asked once, as the collector keeps it.
std::vector<Device> Devices(const std::vector<std::string>& names) {
  std::vector<Device> out;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (const std::string& n : names) {
    Device d;
    d.name = n;
    alignas(8) unsigned char sset[sizeof(ethtool_sset_info) + 4] = {};
    auto* info = reinterpret_cast<ethtool_sset_info*>(sset);
    info->cmd = ETHTOOL_GSSET_INFO;
    info->sset_mask = uint64_t{1} << ETH_SS_STATS;
    if (Ioctl(fd, n, sset) == 0 && info->sset_mask != 0) {
      std::memcpy(&d.count, sset + sizeof(ethtool_sset_info), 4);
    }
    d.stats.resize(1 + d.count);
    out.push_back(std::move(d));
  }
  close(fd);
  return out;
}

// One request on a generic netlink socket; the messages of its reply
// counted, and the family ID of a CTRL_CMD_NEWFAMILY reply kept.
long Exchange(int fd, const void* request, size_t size, uint16_t* familyId) {
  if (send(fd, request, size, 0) != static_cast<ssize_t>(size)) return -1;
  long messages = 0;
  for (bool done = false; !done;) {
    ssize_t n = recv(fd, gRecv, sizeof gRecv, 0);
    if (n <= 0) break;
    for (auto* h = reinterpret_cast<nlmsghdr*>(gRecv); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) done = true;
      if (!(h->nlmsg_flags & NLM_F_MULTI)) done = true;
      ++messages;
      if (familyId == nullptr || h->nlmsg_type != GENL_ID_CTRL) continue;
      const auto* a =
          reinterpret_cast<const nlattr*>(static_cast<const char*>(NLMSG_DATA(h)) + GENL_HDRLEN);
      int left = static_cast<int>(h->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN);
      for (; left >= NLA_HDRLEN && a->nla_len >= NLA_HDRLEN && a->nla_len <= left;
           left -= NLA_ALIGN(a->nla_len),
           a = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(a) +
                                               NLA_ALIGN(a->nla_len))) {
        if (a->nla_type == CTRL_ATTR_FAMILY_ID) std::memcpy(familyId, a + 1, 2);
      }
    }
  }
  return messages;
}

// Appends an attribute to a request buffer.
void Put(std::vector<unsigned char>& b, uint16_t type, const void* data, size_t size) {
  nlattr a{static_cast<uint16_t>(NLA_HDRLEN + size), type};
  const size_t at = b.size();
  b.resize(at + NLA_ALIGN(a.nla_len));
  std::memcpy(b.data() + at, &a, NLA_HDRLEN);
  if (size > 0) std::memcpy(b.data() + at + NLA_HDRLEN, data, size);
}

std::vector<unsigned char> Request(uint16_t type, uint16_t flags, uint8_t cmd,
                                   const std::vector<unsigned char>& attrs) {
  std::vector<unsigned char> b(NLMSG_HDRLEN + GENL_HDRLEN + attrs.size());
  std::memcpy(b.data() + NLMSG_HDRLEN + GENL_HDRLEN, attrs.data(), attrs.size());
  auto* h = reinterpret_cast<nlmsghdr*>(b.data());
  h->nlmsg_type = type;
  h->nlmsg_flags = flags;
  h->nlmsg_seq = 1;
  auto* g = reinterpret_cast<genlmsghdr*>(b.data() + NLMSG_HDRLEN);
  g->cmd = cmd;
  g->version = cmd == CTRL_CMD_GETFAMILY ? 2 : ETHTOOL_GENL_VERSION;
  h->nlmsg_len = static_cast<uint32_t>(b.size());
  return b;
}

// The standard statistics: family look-up and the dump, as the collector asks.
long DumpStandardStats() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  if (fd < 0) return -1;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  long messages = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::vector<unsigned char> name;
    Put(name, CTRL_ATTR_FAMILY_NAME, ETHTOOL_GENL_NAME, sizeof ETHTOOL_GENL_NAME);
    const auto look = Request(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY, name);
    uint16_t id = 0;
    Exchange(fd, look.data(), look.size(), &id);
    std::vector<unsigned char> bitset;
    Put(bitset, ETHTOOL_A_BITSET_NOMASK, nullptr, 0);
    const uint32_t size = 4, value = 0xf;
    Put(bitset, ETHTOOL_A_BITSET_SIZE, &size, 4);
    Put(bitset, ETHTOOL_A_BITSET_VALUE, &value, 4);
    std::vector<unsigned char> attrs;
    Put(attrs, ETHTOOL_A_STATS_GROUPS | NLA_F_NESTED, bitset.data(), bitset.size());
    const auto dump = Request(id, NLM_F_REQUEST | NLM_F_DUMP, ETHTOOL_MSG_STATS_GET, attrs);
    messages = Exchange(fd, dump.data(), dump.size(), nullptr);
  }
  close(fd);
  return messages;
}

// The floor: what a scrape reads once the names are kept.
void Floor(std::vector<Device>& devices) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (Device& d : devices) {
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    if (Ioctl(fd, d.name, &info) != 0 || d.count == 0) continue;
    auto* stats = reinterpret_cast<ethtool_stats*>(d.stats.data());
    stats->cmd = ETHTOOL_GSTATS;
    stats->n_stats = d.count;
    Ioctl(fd, d.name, stats);
  }
  close(fd);
  DumpStandardStats();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  bench::FloorOptions o = bench::ParseFloorOptions(argc, argv);
  collectors::EthtoolCollector collector(logger::DefaultCollectorLogger(), nullptr, "",
                                         config::kDefaultEthtoolExclude);
  std::optional<collectors::Scrape> scrape;
  size_t samples = 0;
  const auto linkDump = [&] {
    scrape.emplace();
    (void)scrape->Links();
  };
  const auto collect = [&] {
    prom::MetricSink sink;
    collector.Collect(*scrape, sink);
    samples = sink.Collected().Size();
  };
  linkDump();
  collect();  // the names are kept from here on, as in a running service
  std::vector<std::string> names;
  for (const auto& l : (*scrape->Links()).links) names.push_back(l.name);
  std::vector<Device> devices = Devices(names);
  const std::string what = "links=" + std::to_string(names.size()) +
                           " std_messages=" + std::to_string(DumpStandardStats()) +
                           " samples=" + std::to_string(samples);
  bench::CompareWithFloor(o, what, linkDump, collect, [&] { Floor(devices); });
  return 0;
}
