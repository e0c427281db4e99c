// The qdisc collector's CPU per scrape against its kernel floor: one
// RTM_GETQDISC dump over a netlink socket opened and closed for it, read to
// its end with raw system calls, nothing decoded. The scrape's link dump is
// shared with the other collectors, so it is made before each block of
// scrapes and not counted. Run it in the namespace under test:
//   ip netns exec NS build/bench/qdisc_floor [--rounds 9] [--runs 200]
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "collector_floor.h"
#include "collectors/qdisc.h"
#include "collectors/scrape.h"
#include "prom/metric.h"

namespace {

// Large enough that the kernel packs a dump into as few datagrams as it will.
alignas(8) unsigned char gRecv[64 * 1024];

// The floor: the messages of one qdisc dump, counted.
long DumpQdiscs() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  struct {
    nlmsghdr h;
    tcmsg t;
  } request{};
  request.h.nlmsg_len = sizeof request;
  request.h.nlmsg_type = RTM_GETQDISC;
  request.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.h.nlmsg_seq = 1;
  long messages = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      send(fd, &request, sizeof request, 0) == sizeof request) {
    for (bool done = false; !done;) {
      ssize_t n = recv(fd, gRecv, sizeof gRecv, 0);
      if (n <= 0) break;
      for (auto* h = reinterpret_cast<nlmsghdr*>(gRecv); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) done = true;
        if (h->nlmsg_type == RTM_NEWQDISC) ++messages;
      }
    }
  }
  close(fd);
  return messages;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  const bench::FloorOptions o = bench::ParseFloorOptions(argc, argv);
  collectors::QdiscCollector collector;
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
  collect();
  const std::string what = "qdiscs=" + std::to_string(DumpQdiscs()) +
                           " links=" + std::to_string(*scrape->LinkCount()) +
                           " samples=" + std::to_string(samples);
  bench::CompareWithFloor(o, what, linkDump, collect, [] { DumpQdiscs(); });
  return 0;
}
