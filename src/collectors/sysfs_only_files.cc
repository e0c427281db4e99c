/*
 * Answers each scrape's links from a cache keyed by interface index, and goes to sysfs when the
 * index is missing or held under another name. Read takes the lock, lets TakeChanges drop what the
 * feed reports, then handles the links in order. Entries used or read by a scrape carry its
 * number, and the rest are erased at the end.
 */
#include "collectors/sysfs_only_files.h"

#include <memory>
#include <utility>

namespace corvane::collectors {

SysfsOnlyFiles::ChangeFeed SysfsOnlyFiles::KernelChanges() {
  // Called under the cache's lock only: the socket needs no lock of its own.
  auto socket = std::make_shared<std::optional<kernel::LinkNotifications>>();
  // A std::function must be copyable, so the socket sits behind a shared_ptr: copies of the feed
  // drain the same one.
  return [socket]() -> kernel::LinkChanges {
    if (*socket) return (*socket)->Drain();
    auto opened = kernel::LinkNotifications::Open();
    if (opened) socket->emplace(std::move(*opened));
    kernel::LinkChanges unknown;
    unknown.lost = true;
    return unknown;
  };
}

SysfsOnlyFiles::SysfsOnlyFiles(std::string root, ChangeFeed changes)
    : root_(std::move(root)), changes_(std::move(changes)) {}

size_t SysfsOnlyFiles::Size() const {
  util::MutexLock lock(&mu_);
  return entries_.size();
}

void SysfsOnlyFiles::TakeChanges() {
  const kernel::LinkChanges changes = changes_();
  if (changes.lost) {
    entries_.clear();
    return;
  }
  for (const int32_t index : changes.indices) entries_.erase(index);
}

SysfsOnlyFiles::Reading SysfsOnlyFiles::Read(std::span<const kernel::LinkMessage* const> links) {
  Reading out;
  out.files.resize(links.size());
  if (root_.empty()) return out;

  util::MutexLock lock(&mu_);
  const uint64_t scrape = ++scrapes_;
  TakeChanges();
  std::optional<kernel::ClassNetDir> dir;  // opened at the first device to read
  for (size_t i = 0; i < links.size(); ++i) {
    const kernel::LinkMessage& link = *links[i];
    const auto it = entries_.find(link.index);
    if (it != entries_.end() && it->second.name == link.name) {
      it->second.scrape = scrape;
      out.files[i].emplace(it->second.files);
      continue;
    }
    // Opening is tried once per call: a set dirFailure stops later devices from trying again,
    // while cached ones are still served.
    if (!dir && !out.dirFailure) {
      auto opened = kernel::ClassNetDir::Open(root_);
      if (opened) {
        dir.emplace(std::move(*opened));
      } else {
        out.dirFailure = opened.error();
      }
    }
    if (!dir) continue;  // nothing from sysfs, and nothing kept: the next scrape tries again
    ++out.read;
    auto files = dir->Read(link.name, link.index);
    // Replaces a renamed device's entry. When the read fails, the old entry keeps its old scrape
    // number and the erase below removes it.
    if (files) entries_.insert_or_assign(link.index, Entry{link.name, *files, scrape});
    out.files[i].emplace(std::move(files));
  }
  std::erase_if(entries_, [scrape](const auto& e) { return e.second.scrape != scrape; });
  return out;
}

}  // namespace corvane::collectors
