#include "collectors/qdisc.h"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "collectors/send.h"
#include "kernel/qdisc.h"

namespace corvane::collectors {
namespace {

// One discipline of a dump, with what its samples need.
struct Discipline {
  std::string_view device;  // into the link dump or a DeviceNames look-up
  std::string kind;         // at most 15 bytes: held in place
  kernel::QdiscHeader header;
  kernel::QdiscStats stats;
};

prom::DescPtr QdiscDesc(std::string_view name, std::string help) {
  return prom::NewDesc(prom::BuildFqName("node", "qdisc", name), std::move(help),
                       {"device", "kind", "handle", "parent"});
}

// Interface index -> name for one dump: the scrape's link dump first, then a
// look-up of each index it lacks, once.
class DeviceNames {
 public:
  DeviceNames(const kernel::LinkDump* links, const RtnlOpener& open) : open_(open) {
    if (links == nullptr) return;
    dumped_.reserve(links->links.size());
    for (const kernel::LinkMessage& l : links->links) dumped_.emplace_back(l.index, l.name);
    // The dump comes in index order (Linux 6.9 on); sorting costs nothing then.
    if (!std::is_sorted(dumped_.begin(), dumped_.end())) {
      std::sort(dumped_.begin(), dumped_.end());
    }
  }

  // The device's name, or nothing when it has gone.
  std::optional<std::string_view> Find(int32_t index) {
    const auto it = std::lower_bound(dumped_.begin(), dumped_.end(), index,
                                     [](const auto& entry, int32_t i) { return entry.first < i; });
    if (it != dumped_.end() && it->first == index) return it->second;
    auto [looked, inserted] = lookedUp_.try_emplace(index);
    if (inserted) looked->second = LookUp(index);
    if (!looked->second) return std::nullopt;
    return std::string_view(*looked->second);
  }

 private:
  std::optional<std::string> LookUp(int32_t index) {
    if (!conn_) {
      auto conn = open_();
      if (!conn) return std::nullopt;
      conn_.emplace(std::move(*conn));
    }
    auto name = kernel::LookUpLinkName(*conn_, index);
    if (!name) return std::nullopt;
    return std::move(*name);
  }

  const RtnlOpener& open_;
  std::vector<std::pair<int32_t, std::string_view>> dumped_;  // sorted by index
  // Node-based, so that the names handed out stay where they are.
  std::unordered_map<int32_t, std::optional<std::string>> lookedUp_;
  std::optional<kernel::RtnlConn> conn_;  // opened for the first look-up
};

// The kept disciplines of one dump over `conn`, each label set once, named by
// `names` (which must outlive them); room is reserved for `expected`.
util::Result<std::vector<Discipline>> DumpDisciplines(kernel::RtnlConn& conn, DeviceNames& names,
                                                      const DeviceFilter& filter, size_t expected,
                                                      const logger::CollectorLogger& logger) {
  std::vector<Discipline> out;
  out.reserve(expected);
  // The disciplines of one device come one after the other: its name and
  // whether it is kept are looked for once per run.
  std::optional<int32_t> lastIndex;
  std::optional<std::string_view> lastName;
  auto dumped = kernel::DumpQdiscs(conn, [&](std::span<const uint8_t> payload) {
    auto header = kernel::DecodeQdiscHeader(payload);
    if (!header) return util::Result<void>(header.error());
    if (header->ifindex != lastIndex) {
      lastIndex = header->ifindex;
      lastName = names.Find(header->ifindex);
      if (lastName && !filter.Keeps(*lastName)) lastName.reset();
    }
    if (!lastName) return util::Result<void>();
    auto message = kernel::DecodeQdiscMessage(payload);
    if (!message) return util::Result<void>(message.error());
    out.push_back({*lastName, std::string(message->kind), message->header, message->stats});
    return util::Result<void>();
  });
  if (!dumped) return dumped.error();
  // The labels as an ordered key: equal keys would be one series.
  const auto key = [](const Discipline& d) {
    return std::make_tuple(d.device, d.header.parent, d.header.handle >> 16,
                           std::string_view(d.kind));
  };
  // Stable, so that of a discipline sent twice the first stays.
  std::stable_sort(out.begin(), out.end(),
                   [&](const Discipline& a, const Discipline& b) { return key(a) < key(b); });
  const auto twice =
      std::unique(out.begin(), out.end(),
                  [&](const Discipline& a, const Discipline& b) { return key(a) == key(b); });
  if (twice != out.end()) {
    logger.Debug("qdiscs listed twice in one dump, keeping the first",
                 {{"count", static_cast<int64_t>(out.end() - twice)}});
    out.erase(twice, out.end());
  }
  return out;
}

}  // namespace

QdiscCollector::QdiscCollector(const logger::CollectorLogger& logger, RtnlOpener openConn,
                               std::shared_ptr<const DeviceFilter> filter)
    : logger_(logger),
      openConn_(std::move(openConn)),
      filter_(filter != nullptr ? std::move(filter) : std::make_shared<const DeviceFilter>()),
      bytes_(QdiscDesc("bytes_total",
                       "Bytes that passed through the queueing discipline (TCA_STATS_BASIC).")),
      packets_(QdiscDesc("packets_total",
                         "Packets that passed through the queueing discipline (TCA_STATS_BASIC, "
                         "TCA_STATS_PKT64).")),
      drops_(QdiscDesc("drops_total",
                       "Packets the queueing discipline dropped (TCA_STATS_QUEUE; 32 bits, "
                       "wraps).")),
      requeues_(QdiscDesc("requeues_total",
                          "Packets the queueing discipline took back to send again "
                          "(TCA_STATS_QUEUE; 32 bits, wraps).")),
      overlimits_(QdiscDesc("overlimits_total",
                            "Times the queueing discipline held back or dropped a packet over "
                            "its limits (TCA_STATS_QUEUE; 32 bits, wraps).")),
      queueLength_(QdiscDesc("current_queue_length",
                             "Packets in the queueing discipline's queue (TCA_STATS_QUEUE).")),
      backlogBytes_(QdiscDesc("backlog_bytes",
                              "Bytes in the queueing discipline's queue (TCA_STATS_QUEUE).")) {}

Scrape QdiscCollector::OwnScrape() const {
  return Scrape(filter_,
                [open = openConn_](const kernel::LinkSelector& decodeInFull,
                                   size_t expectedLinks) -> util::Result<kernel::LinkDump> {
                  auto conn = open();
                  if (!conn) return conn.error();
                  return kernel::DumpLinkMessages(*conn, decodeInFull, expectedLinks);
                });
}

void QdiscCollector::Send(prom::MetricSink& sink, std::span<const std::string_view> labels,
                          const kernel::QdiscStats& s) const {
  const auto send = [&](const prom::DescPtr& desc, prom::ValueType type, auto value) {
    if (value) SendMetric(sink, logger_, desc, type, static_cast<double>(*value), labels);
  };
  send(bytes_, prom::ValueType::kCounter, s.bytes);
  send(packets_, prom::ValueType::kCounter, s.packets);
  send(drops_, prom::ValueType::kCounter, s.drops);
  send(requeues_, prom::ValueType::kCounter, s.requeues);
  send(overlimits_, prom::ValueType::kCounter, s.overlimits);
  send(queueLength_, prom::ValueType::kGauge, s.qlen);
  send(backlogBytes_, prom::ValueType::kGauge, s.backlog);
}

void QdiscCollector::Collect(Scrape& scrape, prom::MetricSink& sink) {
  const auto fail = [&](const util::Error& error) {
    logger_.Error("could not get qdiscs", {{"error", error}});
    sink.ReportFailure();
  };
  const util::Result<kernel::LinkDump>& links = scrape.Links();
  auto conn = scrape.Route(openConn_);
  if (!conn) return fail(conn.error());
  // Without the scrape's link dump, each device is looked up on its own, over
  // a second socket while the dump streams on the first. The names looked up
  // live here, until the samples are sent. Another namespace has no second
  // socket: a device made there after the link dump waits for the next scrape.
  static const RtnlOpener kNone = []() -> util::Result<kernel::RtnlConn> {
    return util::Error("no second socket in another network namespace");
  };
  DeviceNames names(links ? &*links : nullptr, scrape.Netns() == nullptr ? openConn_ : kNone);
  auto disciplines =
      DumpDisciplines(**conn, names, *filter_, lastCount_.load(std::memory_order_relaxed), logger_);
  if (!disciplines) return fail(disciplines.error());
  lastCount_.store(disciplines->size(), std::memory_order_relaxed);
  for (const Discipline& d : *disciplines) {
    const kernel::TcIdText handle = kernel::FormatQdiscHandle(d.header.handle);
    const kernel::TcIdText parent = kernel::FormatTcClassId(d.header.parent);
    const std::string_view labels[] = {d.device, d.kind, handle.View(), parent.View()};
    Send(sink, labels, d.stats);
  }
}

}  // namespace corvane::collectors
