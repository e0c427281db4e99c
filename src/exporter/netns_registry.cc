/*
 * Runs the same collectors in each chosen network namespace and labels their samples so that the
 * namespaces stay apart. Collect discovers the namespaces, has ChooseNetns pick by name and limit,
 * and gets the handles of the picked ones from the opener. Each namespace's samples go into a sink
 * of its own, from which NetnsSampleCopier copies them to the caller's sink with the extra labels;
 * the gauges about the scrape itself follow. Between scrapes this code remembers only what it has
 * logged, under mu_.
 */
#include "exporter/netns_registry.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "collectors/scrape.h"
#include "kernel/cgroup_owner.h"
#include "kernel/proc_file.h"
#include "logger/logger.h"
#include "util/quote.h"

namespace corvane::exporter {
namespace {

// A cgroup file is a line per hierarchy; v1 hosts have a dozen.
constexpr size_t kMaxCgroupFileBytes = 64 * 1024;

// The descriptor `d` with the namespace's label names after its own.
prom::DescPtr WithNetnsLabels(const prom::Desc& d) {
  // The namespace's labels go last; NetnsSampleCopier::Add appends their values in the same way,
  // and the two orders must agree.
  std::vector<std::string> labels = d.VariableLabels();
  labels.insert(labels.end(), kNetnsLabels.begin(), kNetnsLabels.end());
  return prom::NewDesc(d.FqName(), d.Help(), std::move(labels));
}

// Who owns the namespace: from the cgroup of its member process, as long as
// that PID still is in the namespace after the file was read.
kernel::CgroupOwner OwnerOf(const kernel::NetnsEntry& e, const std::string& procRoot) {
  // PID 0 means that no member process is known; the owner then stays empty, as after a failed
  // read.
  if (e.pid == 0) return {};
  auto text =
      kernel::ReadProcFile(fmt::format("{}/{}/cgroup", procRoot, e.pid), kMaxCgroupFileBytes);
  if (!text) return {};
  struct stat st {};
  // The process may have exited and its PID been reused, or it may have moved to another
  // namespace. Checking before the read would leave a gap in which a stranger's cgroup is taken.
  // stat follows the link, so device and inode are those of the namespace itself.
  if (::stat(fmt::format("{}/{}/ns/net", procRoot, e.pid).c_str(), &st) != 0 ||
      st.st_dev != e.device || st.st_ino != e.inode) {
    return {};
  }
  return kernel::ParseCgroupOwner(*text);
}

// The sockets the collectors read in another namespace besides the route
// one (collectors/scrape.h): the generic netlink one for the ethtool family
// (netclass's link modes, ethtool's statistics), sock_diag for the sockets
// collector, the datagram socket for ethtool's ioctls.
kernel::NetnsSockets SocketsFor(const std::vector<NamedCollector>& collectors) {
  // Matches the names the collectors were built under. A collector that is renamed, or that starts
  // to use one of these sockets, must be changed here too; the compiler does not notice.
  const auto chosen = [&](std::string_view name) {
    return std::any_of(collectors.begin(), collectors.end(),
                       [&](const NamedCollector& c) { return c.name == name; });
  };
  return {.generic = chosen("netclass") || chosen("ethtool"),
          .sockDiag = chosen("sockets"),
          .inet = chosen("ethtool")};
}

// For the log: an unnamed namespace is told by a member process, as in "inode 4026532001 (process
// 812)".
std::string Describe(const kernel::NetnsEntry& e) {
  if (!e.name.empty()) return fmt::format("{} (inode {})", util::Quote(e.name), e.inode);
  return fmt::format("inode {} (process {})", e.inode, e.pid);
}

}  // namespace

// Finds or makes the labelled twin of `d`. One metric name can have several descriptors that
// differ in help or labels, so each entry under the name is compared. The namespace's labels need
// no comparison, since WithNetnsLabels put them on every entry.
const prom::DescPtr& NetnsSampleCopier::WithLabels(const prom::Desc& d) {
  const std::vector<std::string>& own = d.VariableLabels();
  const auto [first, last] = descs_.equal_range(d.FqName());
  for (auto it = first; it != last; ++it) {
    const prom::Desc& c = *it->second;
    const std::vector<std::string>& labels = c.VariableLabels();
    // The size test comes before std::equal, which would otherwise run past the end of a shorter
    // label list.
    if (c.Help() == d.Help() && labels.size() == own.size() + kNetnsLabels.size() &&
        std::equal(own.begin(), own.end(), labels.begin())) {
      return it->second;
    }
  }
  prom::DescPtr made = WithNetnsLabels(d);
  // Taken before `made` is moved from. Moving the pointer leaves the descriptor where it is, so
  // the view stays valid.
  const std::string_view name = made->FqName();
  return descs_.emplace(name, std::move(made))->second;
}

void NetnsSampleCopier::Add(const prom::Samples& from, const NetnsIdentity& id,
                            prom::MetricSink& into) {
  // Descriptor and label set numbers mean something only within `from`, so both tables start
  // afresh with each call. descs_ is kept, which lets all namespaces copied by one copier share
  // their descriptors.
  byIndex_.assign(from.DescCount(), nullptr);
  sets_.clear();
  for (const prom::ConstMetric& m : from) {
    const prom::DescPtr*& desc = byIndex_[m.desc];
    if (desc == nullptr) desc = &WithLabels(from.DescOf(m));
    if (m.invalid) {
      into.SendInvalid(*desc, from.ErrorOf(m));
      continue;
    }
    // sets_ translates a label set number of `from` into one of `into`, with 0 for not yet joined.
    // Samples that share a set join it once: the first with number 5 grows an empty table to six
    // entries and fills the last, later ones reuse it.
    if (m.labels >= sets_.size()) sets_.resize(m.labels + 1, 0);
    prom::LabelSet& set = sets_[m.labels];
    if (set == 0) {
      // Never 0 once joined: the namespace's labels make the set non-empty.
      const auto own = from.LabelValues(m);
      values_.assign(own.begin(), own.end());
      // Must keep the order of kNetnsLabels, or values appear under the wrong label.
      values_.insert(values_.end(), {id.name, id.inode, id.podUid, id.containerId});
      set = into.Labels(values_);
    }
    into.Send(*desc, m.type, m.value, set);
  }
}

// Returns indexes into `found`, in its order, so the first ones win when the limit is reached.
// Filtering comes first and filtered namespaces use up no place: with a limit of 2 and five found,
// one of them filtered, 2 are kept, 1 is filtered and 2 are over the limit.
NetnsChoice ChooseNetns(const std::vector<kernel::NetnsEntry>& found,
                        const config::NetnsSelection& selection,
                        const collectors::DeviceFilter& names) {
  NetnsChoice c;
  // Zero or a negative limit means no limit: the number found cannot be reached while one is still
  // to be judged.
  const size_t max = selection.max > 0 ? static_cast<size_t>(selection.max) : found.size();
  for (size_t i = 0; i < found.size(); ++i) {
    const std::string& name = found[i].name;
    // The name filter is not asked about unnamed namespaces; one switch decides for all of them.
    const bool kept = name.empty() ? selection.unnamed : names.Keeps(name);
    if (!kept) {
      ++c.filtered;
    } else if (c.kept.size() == max) {
      ++c.overMax;
    } else {
      c.kept.push_back(i);
    }
  }
  return c;
}

// sockets_ is computed from the member collectors_, because the parameter has been moved from by
// then. This needs collectors_ to be declared before sockets_. `opener` may be null, which Collect
// handles.
NetnsRegistry::NetnsRegistry(std::vector<NamedCollector> collectors,
                             config::NetnsSelection selection, collectors::DeviceFilter names,
                             std::shared_ptr<const collectors::DeviceFilter> devices,
                             std::unique_ptr<kernel::NetnsOpener> opener, NetnsPlaces places)
    : collectors_(std::move(collectors)),
      sockets_(SocketsFor(collectors_)),
      selection_(std::move(selection)),
      names_(std::move(names)),
      devices_(std::move(devices)),
      opener_(std::move(opener)),
      places_(std::move(places)),
      found_(prom::NewDesc("corvane_netns_found",
                           "Network namespaces found on the host besides the service's own.", {})),
      read_(prom::NewDesc("corvane_netns_read", "Network namespaces read by this scrape.", {})),
      omitted_(prom::NewDesc("corvane_netns_omitted",
                             "Network namespaces found but not read by this scrape, by reason: "
                             "max, filtered or unreadable.",
                             {"reason"})),
      failures_(prom::NewDesc("corvane_netns_collector_failures",
                              "Network namespaces in which the collector failed in this scrape.",
                              {"collector"})) {}

NetnsRegistry::~NetnsRegistry() = default;

void NetnsRegistry::Collect(prom::MetricSink& sink) const {
  kernel::NetnsDiscovery found = kernel::DiscoverNetns(places_.procRoot, places_.runNetns);
  const NetnsChoice choice = ChooseNetns(found.namespaces, selection_, names_);
  std::vector<int> fds;
  fds.reserve(choice.kept.size());
  // Borrowed descriptor numbers: `found` has to outlive their use. fds[k], opened[k] and
  // choice.kept[k] belong to the same namespace.
  for (size_t i : choice.kept) fds.push_back(found.namespaces[i].fd.Get());
  std::vector<util::Result<kernel::NetnsHandles>> opened;
  if (opener_ != nullptr) {
    opened = opener_->Open(fds, sockets_);
  } else {
    // Without an opener each kept namespace gets an error, so it is counted as unreadable and the
    // gauges are still sent.
    for (size_t i = 0; i < fds.size(); ++i) {
      opened.emplace_back(util::Error("the namespace opener could not be started"));
    }
  }

  std::vector<size_t> failures(collectors_.size(), 0);
  std::vector<std::pair<ino_t, std::string>> unreadable;
  NetnsSampleCopier copier;
  size_t read = 0;
  for (size_t k = 0; k < choice.kept.size(); ++k) {
    const kernel::NetnsEntry& e = found.namespaces[choice.kept[k]];
    if (!opened[k]) {
      unreadable.emplace_back(e.inode, fmt::format("Cannot enter the network namespace {}: {}; "
                                                   "it is counted as unreadable",
                                                   Describe(e), opened[k].error()));
      continue;
    }
    ++read;
    const kernel::CgroupOwner owner = OwnerOf(e, places_.procRoot);
    const NetnsIdentity id{e.name, std::to_string(e.inode), owner.podUid, owner.containerId};
    collectors::Scrape scrape(devices_, std::move(*opened[k]));
    prom::MetricSink own;
    for (size_t c = 0; c < collectors_.size(); ++c) {
      // The sink is shared by the namespace's collectors, so an earlier failure would otherwise be
      // counted against each later one. Samples sent before a failure are still copied.
      own.ResetFailure();
      collectors_[c].collector->Collect(scrape, own);
      if (own.Failed()) ++failures[c];
    }
    copier.Add(own.Collected(), id, sink);
  }
  // Takes mu_ itself, so it must stay outside the locked block below.
  NoteUnreadable(std::move(unreadable));
  if (found.hiddenProcesses > 0) {
    util::MutexLock lock(&mu_);
    if (!hiddenLogged_) {
      hiddenLogged_ = true;
      logger::Infof(
          "Cannot look at the network namespace of {} processes (it takes CAP_SYS_PTRACE); "
          "namespaces only they are in are not found",
          found.hiddenProcesses);
    }
  }

  // Adds those that discovery could not read, which are not in found.namespaces, to those kept but
  // not opened. With 10 listed, 1 unreadable at discovery, 3 filtered, 2 over the limit and 4 of 5
  // kept ones read, this is 2, and found is 11 = 4 + 3 + 2 + 2.
  const size_t unreadableCount = found.unreadable + (choice.kept.size() - read);
  sink.Send(found_, prom::ValueType::kGauge,
            static_cast<double>(found.namespaces.size() + found.unreadable));
  sink.Send(read_, prom::ValueType::kGauge, static_cast<double>(read));
  sink.Send(omitted_, prom::ValueType::kGauge, static_cast<double>(choice.overMax), {"max"});
  sink.Send(omitted_, prom::ValueType::kGauge, static_cast<double>(choice.filtered), {"filtered"});
  sink.Send(omitted_, prom::ValueType::kGauge, static_cast<double>(unreadableCount),
            {"unreadable"});
  // Collectors without a failure are sent as 0, so their series do not come and go.
  for (size_t c = 0; c < collectors_.size(); ++c) {
    sink.Send(failures_, prom::ValueType::kGauge, static_cast<double>(failures[c]),
              {collectors_[c].name});
  }
}

prom::Gathered NetnsRegistry::Gather() const {
  prom::MetricSink sink;
  Collect(sink);
  return prom::Organize(sink.TakeSamples());
}

// Logs a namespace when it becomes unreadable, not at every scrape. If inodes 7 and 9 fail, then
// only 9, then both, the first scrape logs two lines, the second none and the third one for 7,
// which was forgotten in between.
void NetnsRegistry::NoteUnreadable(std::vector<std::pair<ino_t, std::string>> now) const {
  std::set<ino_t> inodes;
  util::MutexLock lock(&mu_);
  for (auto& [inode, line] : now) {
    if (unreadable_.count(inode) == 0) logger::Infof("{}", line);
    inodes.insert(inode);
  }
  // Replaces the remembered set instead of adding to it, so namespaces that recovered or vanished
  // drop out and it cannot grow without end.
  unreadable_.swap(inodes);
}

}  // namespace corvane::exporter
