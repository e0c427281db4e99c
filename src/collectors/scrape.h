// Scrape: what the collectors of one scrape share, each made at most once
// and only when a collector first asks for it. Today that is the link dump
// (RTM_GETLINK), read by the link statistics, the class attributes and the
// ARP collector's names of devices: one dump per scrape instead of one per
// collector, decoded once, with the devices the filter does not keep decoded
// no further than their name.
//
// Collector is what every collector implements: Collect(Scrape&, MetricSink&).
// The gatherer makes one Scrape per scrape, before the first collector runs,
// and hands it to each in turn; a collector called on its own (as a
// prom::Metric, in tests) makes a Scrape of its own (OwnScrape).
//
//   Scrape scrape(filter);
//   for (Collector* c : collectors) c->Collect(scrape, sink);
//
// Thread-safety: a Scrape belongs to one scrape and its thread.
#ifndef CORVANE_COLLECTORS_SCRAPE_H_
#define CORVANE_COLLECTORS_SCRAPE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collectors/device_filter.h"
#include "kernel/genetlink.h"
#include "kernel/link_messages.h"
#include "kernel/netlink.h"
#include "kernel/netns.h"
#include "kernel/proc_file.h"
#include "kernel/sock_diag.h"
#include "prom/metric.h"
#include "util/result.h"

namespace corvane::collectors {

// Makes the link dump of one scrape; `decodeInFull` and `expectedLinks` as
// kernel::DumpLinkMessages takes them.
using LinkDumper = std::function<util::Result<kernel::LinkDump>(
    const kernel::LinkSelector& decodeInFull, size_t expectedLinks)>;

// The kernel's link dump, over a socket of its own.
util::Result<kernel::LinkDump> DumpKernelLinks(const kernel::LinkSelector& decodeInFull,
                                               size_t expectedLinks);

class Scrape {
 public:
  // `filter` (null: every device) chooses the links decoded in full;
  // `expectedLinks` reserves room for that many.
  explicit Scrape(std::shared_ptr<const DeviceFilter> filter = nullptr,
                  LinkDumper dumper = DumpKernelLinks, size_t expectedLinks = 0);
  // A scrape of another network namespace, through the sockets and files
  // opened inside it; the link dump goes over its rtnetlink socket.
  Scrape(std::shared_ptr<const DeviceFilter> filter, kernel::NetnsHandles handles,
         size_t expectedLinks = 0);
  Scrape(Scrape&&) = default;
  Scrape(const Scrape&) = delete;
  Scrape& operator=(const Scrape&) = delete;

  // This scrape's link dump, made at the first call; every later call gets
  // the same outcome.
  const util::Result<kernel::LinkDump>& Links();

  // The dump's size once it was made, for the next scrape's expectedLinks.
  std::optional<size_t> LinkCount() const;

  // What was opened inside the namespace scraped; null for the service's own.
  kernel::NetnsHandles* Netns() { return netns_ ? &*netns_ : nullptr; }

  // Whether the host-wide values (socket memory limits, the conntrack
  // table's limit, per-CPU counters, sysfs) belong to this scrape: only in
  // the service's own namespace, not repeated in every other.
  bool HostWide() const { return !netns_; }

  // The rtnetlink connection of the scrape's namespace, made at the first
  // call and lent to every later one: over the namespace's socket, or one that
  // `open` makes in the service's own.
  util::Result<kernel::RtnlConn*> Route(
      const std::function<util::Result<kernel::RtnlConn>()>& open);

  // The same for sock_diag.
  util::Result<kernel::SockDiagConn*> SockDiag(
      const std::function<util::Result<kernel::SockDiagConn>()>& open);

  // The ethtool family over the generic netlink socket of another
  // namespace, resolved at the first call (the service's own namespace keeps
  // its connections in the collectors). Fails as ResolveFamily does, so that
  // kernel::IsMissingFamily tells a kernel without it.
  struct EthtoolNetlink {
    kernel::GenlConn* conn;
    const kernel::GenlFamily* family;
  };
  util::Result<EthtoolNetlink> NetnsEthtool();

  // A file of /proc by its path below it ("net/netstat"; one of
  // kernel::kNetnsFiles in another namespace, each to be opened once per
  // scrape): under `procRoot` in the service's own namespace, the one opened
  // inside the namespace otherwise. A missing file fails as a missing one.
  util::Result<kernel::ProcFile> OpenProcFile(const std::string& procRoot,
                                              std::string_view relative);

 private:
  std::shared_ptr<const DeviceFilter> filter_;
  LinkDumper dumper_;
  size_t expectedLinks_;
  std::optional<util::Result<kernel::LinkDump>> links_;
  std::optional<kernel::NetnsHandles> netns_;
  std::optional<util::Result<kernel::RtnlConn>> route_;
  std::optional<util::Result<kernel::SockDiagConn>> sockDiag_;
  std::optional<util::Result<kernel::GenlConn>> generic_;
  std::optional<util::Result<kernel::GenlFamily>> ethtool_;
};

class Collector : public prom::Metric {
 public:
  // Emits this collector's metrics of `scrape` into `sink`.
  virtual void Collect(Scrape& scrape, prom::MetricSink& sink) = 0;

  // A scrape of this collector alone.
  void Collect(prom::MetricSink& sink) override;

 protected:
  // The scrape a collector called on its own makes: the kernel's, unless the
  // collector was given a source of its own.
  virtual Scrape OwnScrape() const { return Scrape(); }
};

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_SCRAPE_H_
