#include "collectors/scrape.h"

#include <utility>

namespace corvane::collectors {

util::Result<kernel::LinkDump> DumpKernelLinks(const kernel::LinkSelector& decodeInFull,
                                               size_t expectedLinks) {
  auto conn = kernel::RtnlConn::Open();
  if (!conn) return conn.error();
  return kernel::DumpLinkMessages(*conn, decodeInFull, expectedLinks);
}

Scrape::Scrape(std::shared_ptr<const DeviceFilter> filter, LinkDumper dumper, size_t expectedLinks)
    : filter_(std::move(filter)), dumper_(std::move(dumper)), expectedLinks_(expectedLinks) {}

const util::Result<kernel::LinkDump>& Scrape::Links() {
  if (!links_) {
    kernel::LinkSelector keeps;
    if (filter_ != nullptr && !filter_->KeepsAll()) {
      keeps = [filter = filter_.get()](std::string_view name) { return filter->Keeps(name); };
    }
    links_.emplace(dumper_(keeps, expectedLinks_));
  }
  return *links_;
}

std::optional<size_t> Scrape::LinkCount() const {
  if (!links_ || !*links_) return std::nullopt;
  return (*links_)->links.size();
}

void Collector::Collect(prom::MetricSink& sink) {
  Scrape scrape = OwnScrape();
  Collect(scrape, sink);
}

}  // namespace corvane::collectors
