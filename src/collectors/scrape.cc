/*
 * Lends one scrape's collectors the link dump, netlink connections and /proc files they share.
 * Each connection and the dump are kept with their outcome, errors included, so a failure is
 * returned again instead of retried. A set netns_ decides the source: descriptors are then moved
 * out of its handles, otherwise sockets are opened on demand and files are found under the
 * caller's root.
 */
#include "collectors/scrape.h"

#include <fmt/format.h>
#include <linux/ethtool_netlink.h>

#include <string_view>
#include <utility>

namespace corvane::collectors {
namespace {

// Why a namespace's socket or file is missing: what the opener said about it.
util::Error NotOpened(const kernel::NetnsHandles& h, std::string_view what) {
  // The first recorded failure that contains `what` wins, so callers must pass text the recorded
  // messages use, such as "NETLINK_ROUTE".
  for (const std::string& f : h.failures) {
    if (f.find(what) != std::string::npos) return util::Error(f);
  }
  return util::Error(fmt::format("{} was not opened in the namespace", what));
}

}  // namespace

util::Result<kernel::LinkDump> DumpKernelLinks(const kernel::LinkSelector& decodeInFull,
                                               size_t expectedLinks) {
  auto conn = kernel::RtnlConn::Open();
  if (!conn) return conn.error();
  return kernel::DumpLinkMessages(*conn, decodeInFull, expectedLinks);
}

Scrape::Scrape(std::shared_ptr<const DeviceFilter> filter, LinkDumper dumper, size_t expectedLinks)
    : filter_(std::move(filter)), dumper_(std::move(dumper)), expectedLinks_(expectedLinks) {}

Scrape::Scrape(std::shared_ptr<const DeviceFilter> filter, kernel::NetnsHandles handles,
               size_t expectedLinks)
    : filter_(std::move(filter)), expectedLinks_(expectedLinks), netns_(std::move(handles)) {}

util::Result<kernel::RtnlConn*> Scrape::Route(
    const std::function<util::Result<kernel::RtnlConn>()>& open) {
  if (!route_) {
    if (netns_) {
      // Adopting moves the socket out of the handles, which works only once; route_ must keep the
      // result for later callers.
      route_.emplace(netns_->route
                         ? kernel::RtnlConn::Adopt(std::move(netns_->route))
                         : util::Result<kernel::RtnlConn>(NotOpened(*netns_, "NETLINK_ROUTE")));
    } else {
      // Only the first call's `open` counts; an empty one falls back to the default connection.
      route_.emplace(open ? open() : kernel::RtnlConn::Open());
    }
  }
  if (!*route_) return route_->error();
  // Points into route_, so it is valid only while this Scrape lives and is not moved.
  return &**route_;
}

util::Result<kernel::SockDiagConn*> Scrape::SockDiag(
    const std::function<util::Result<kernel::SockDiagConn>()>& open) {
  if (!sockDiag_) {
    if (netns_) {
      sockDiag_.emplace(netns_->sockDiag ? kernel::SockDiagConn::Adopt(std::move(netns_->sockDiag))
                                         : util::Result<kernel::SockDiagConn>(
                                               NotOpened(*netns_, "NETLINK_SOCK_DIAG")));
    } else {
      sockDiag_.emplace(open ? open() : kernel::SockDiagConn::Open());
    }
  }
  if (!*sockDiag_) return sockDiag_->error();
  return &**sockDiag_;
}

util::Result<Scrape::EthtoolNetlink> Scrape::NetnsEthtool() {
  if (!netns_) return util::Error("the service's own namespace keeps its ethtool connections");
  if (!generic_) {
    generic_.emplace(netns_->generic
                         ? kernel::GenlConn::Adopt(std::move(netns_->generic))
                         : util::Result<kernel::GenlConn>(NotOpened(*netns_, "NETLINK_GENERIC")));
  }
  if (!*generic_) return generic_->error();
  // Resolved apart from the socket, so a missing family is remembered while the connection stays
  // usable.
  if (!ethtool_) ethtool_.emplace((*generic_)->ResolveFamily(ETHTOOL_GENL_NAME));
  if (!*ethtool_) return ethtool_->error();
  return EthtoolNetlink{&**generic_, &**ethtool_};
}

util::Result<kernel::ProcFile> Scrape::OpenProcFile(const std::string& procRoot,
                                                    std::string_view relative) {
  if (!netns_) return kernel::ProcFile::Open(fmt::format("{}/{}", procRoot, relative));
  for (kernel::NetnsFile& f : netns_->files) {
    if (f.relative != relative) continue;
    if (f.fd) return kernel::ProcFile::Adopt(std::move(f.fd), f.path);
    // With no errno recorded, EBADF stands in, so the error never carries code 0.
    return util::SystemError(f.error != 0 ? f.error : EBADF, "open " + f.path);
  }
  return util::Error(fmt::format("/proc/{} is not opened in the namespace", relative));
}

const util::Result<kernel::LinkDump>& Scrape::Links() {
  if (!links_) {
    // Stays empty when there is no filter or it keeps everything, which spares a call per link.
    kernel::LinkSelector keeps;
    if (filter_ != nullptr && !filter_->KeepsAll()) {
      keeps = [filter = filter_.get()](std::string_view name) { return filter->Keeps(name); };
    }
    if (netns_) {
      // No opener is needed, since with netns_ set Route never consults it; the dump shares that
      // connection with Route's other callers.
      auto conn = Route(nullptr);
      links_.emplace(conn ? kernel::DumpLinkMessages(**conn, keeps, expectedLinks_)
                          : util::Result<kernel::LinkDump>(conn.error()));
    } else {
      links_.emplace(dumper_(keeps, expectedLinks_));
    }
  }
  return *links_;
}

std::optional<size_t> Scrape::LinkCount() const {
  // A dump not yet made or failed gives nothing rather than 0, and asking never starts one.
  if (!links_ || !*links_) return std::nullopt;
  return (*links_)->links.size();
}

void Collector::Collect(prom::MetricSink& sink) {
  Scrape scrape = OwnScrape();
  Collect(scrape, sink);
}

}  // namespace corvane::collectors
