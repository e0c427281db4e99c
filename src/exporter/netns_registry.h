// NetnsRegistry: the gatherer of the namespaces' path, which serves every
// network namespace of the host other than the service's own.
//
// At every scrape it finds the namespaces (kernel/netns.h), keeps those the
// selection names (include and exclude over a named namespace's name,
// unnamed ones unless left out, then at most `max`, the lowest inodes first,
// so that the set does not flap), has the one opener thread open each one's
// sockets and files, and runs its collectors over each namespace as a scrape
// of its own, one namespace after the other on the calling thread. Every
// sample gets the labels that say whose it is: netns (the name under
// /run/netns, empty when unnamed), netns_inode, pod_uid and container_id
// (from the cgroup of the namespace's lowest-PID member, kernel/cgroup_owner.h).
// Each scrape also reports how many namespaces were found, read and left out
// (by reason), and in how many each collector failed.
//
//   NetnsRegistry registry(BuildCollectors(names, context), selection, names, devices,
//                          std::move(opener));
//   prom::Gathered g = registry.Gather();
//
// Thread-safety: Gather may be called from several threads; the opener
// serves one call at a time. A NetnsSampleCopier belongs to one scrape.
#ifndef CORVANE_EXPORTER_NETNS_REGISTRY_H_
#define CORVANE_EXPORTER_NETNS_REGISTRY_H_

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collectors/device_filter.h"
#include "config/scrape_selection.h"
#include "exporter/registry.h"
#include "kernel/netns.h"
#include "prom/desc.h"
#include "prom/gather.h"
#include "prom/metric.h"
#include "util/mutex.h"

namespace corvane::exporter {

// The labels that name a namespace, after a family's own.
inline constexpr std::array<std::string_view, 4> kNetnsLabels = {"netns", "netns_inode", "pod_uid",
                                                                 "container_id"};

// The values of kNetnsLabels for one namespace.
struct NetnsIdentity {
  std::string name;
  std::string inode;
  std::string podUid;
  std::string containerId;
};

// Copies the samples of each namespace into the scrape's sink with the
// namespace's labels after their own. A family's descriptor gains the four
// label names once a scrape, not once a namespace, so that the samples of a
// family share one descriptor however many namespaces sent them; and each
// set of label values a namespace sent is joined with its labels once. One
// per scrape, on its thread.
class NetnsSampleCopier {
 public:
  // Every sample of `from`, one namespace's, into `into`.
  void Add(const prom::Samples& from, const NetnsIdentity& id, prom::MetricSink& into);

 private:
  // The descriptor with the namespace's labels for `d`. Found by name and
  // checked by help and label names, not by address: a collector may build
  // its descriptors afresh in each namespace, and one freed may leave its
  // address to another.
  const prom::DescPtr& WithLabels(const prom::Desc& d);

  std::unordered_multimap<std::string_view, prom::DescPtr> descs_;  // by the name each holds
  // Of the namespace being copied: by its descriptor index, by its label set.
  std::vector<const prom::DescPtr*> byIndex_;
  std::vector<prom::LabelSet> sets_;  // 0: not joined yet
  std::vector<std::string_view> values_;
};

// Which of the namespaces found (in inode order) a scrape reads.
struct NetnsChoice {
  std::vector<size_t> kept;  // indices into the namespaces found, in their order
  size_t filtered = 0;       // left out by include, exclude or unnamed
  size_t overMax = 0;        // left out by max
};
NetnsChoice ChooseNetns(const std::vector<kernel::NetnsEntry>& found,
                        const config::NetnsSelection& selection,
                        const collectors::DeviceFilter& names);

// Where the namespaces are found; tests point them elsewhere.
struct NetnsPlaces {
  std::string procRoot = "/proc";
  std::string runNetns = "/run/netns";
};

class NetnsRegistry {
 public:
  // `names` holds the selection's include and exclude; `devices` is the
  // device filter, as on the host's path. Without an opener (it could not be
  // started) every namespace found counts as unreadable.
  NetnsRegistry(std::vector<NamedCollector> collectors, config::NetnsSelection selection,
                collectors::DeviceFilter names,
                std::shared_ptr<const collectors::DeviceFilter> devices,
                std::unique_ptr<kernel::NetnsOpener> opener, NetnsPlaces places = {});
  ~NetnsRegistry();
  NetnsRegistry(const NetnsRegistry&) = delete;
  NetnsRegistry& operator=(const NetnsRegistry&) = delete;

  std::span<const NamedCollector> GetMetrics() const { return collectors_; }

  void Collect(prom::MetricSink& sink) const;

  // One scrape: Collect into a sink of its own, validated and ordered.
  prom::Gathered Gather() const;

 private:
  // Logs each namespace that cannot be entered (its inode and the line),
  // once while it stays so.
  void NoteUnreadable(std::vector<std::pair<ino_t, std::string>> now) const;

  const std::vector<NamedCollector> collectors_;
  const kernel::NetnsSockets sockets_;  // what collectors_ read
  const config::NetnsSelection selection_;
  const collectors::DeviceFilter names_;
  const std::shared_ptr<const collectors::DeviceFilter> devices_;
  const std::unique_ptr<kernel::NetnsOpener> opener_;
  const NetnsPlaces places_;
  const prom::DescPtr found_, read_, omitted_, failures_;

  mutable util::Mutex mu_;
  mutable std::set<ino_t> unreadable_ GUARDED_BY(mu_);  // those of the last scrape
  mutable bool hiddenLogged_ GUARDED_BY(mu_) = false;
};

}  // namespace corvane::exporter

#endif  // CORVANE_EXPORTER_NETNS_REGISTRY_H_
