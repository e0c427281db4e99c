// DeviceFilter: which network devices the per-device collectors look at.
//
// A device is kept when its whole name matches `include` (or include is empty)
// and does not match `exclude` (or exclude is empty). The collectors apply it
// before they spend any work on a device, so that hosts with thousands of pod
// devices pay only for the devices an operator wants.
//
// Names are matched byte by byte (RE2 in Latin-1 mode): a device name is bytes,
// not necessarily UTF-8, and ".*" must match every name, or an excluded name
// that is not UTF-8 would slip through. ASCII patterns read as they always do.
//
// Thread-safety: Keeps and KeepsAll may be called concurrently. The patterns are
// shared by pointer, so a copy is cheap; assigning a filter while another thread
// reads it is a race, hence one filter is given its patterns at set-up, before
// any scrape reads it.
#ifndef CORVANE_COLLECTORS_DEVICE_FILTER_H_
#define CORVANE_COLLECTORS_DEVICE_FILTER_H_

#include <re2/re2.h>

#include <memory>
#include <string_view>

#include "util/result.h"

namespace corvane::collectors {

class DeviceFilter {
 public:
  DeviceFilter() = default;  // keeps every device

  // Compiles the two patterns; an empty one is not set. Fails with
  // "invalid device include pattern %q: <RE2's reason>" (or "exclude").
  static util::Result<DeviceFilter> New(std::string_view include, std::string_view exclude);

  // Whether `device` is kept.
  bool Keeps(std::string_view device) const;

  // Whether no pattern is set, so that every device is kept.
  bool KeepsAll() const { return include_ == nullptr && exclude_ == nullptr; }

 private:
  std::shared_ptr<const RE2> include_;  // null: every device is included
  std::shared_ptr<const RE2> exclude_;  // null: no device is excluded
};

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_DEVICE_FILTER_H_
