/*
 * Keeps a table of atomic counters with a row per route, one more row for everything else, and a
 * column per status. RouteOf turns a path into a row index, Count adds to a cell of that row, and
 * Snapshot lists the cells that are not zero.
 */
#include "server/request_counts.h"

#include <utility>

namespace corvane::server {

// The row count reads routes_, not the moved-from parameter, so routes_ must stay declared before
// rows_. make_unique starts the counters at zero.
RequestCounts::RequestCounts(std::vector<std::string> routes)
    : routes_(std::move(routes)), rows_(std::make_unique<Row[]>(routes_.size() + 1)) {}

size_t RequestCounts::RouteOf(std::string_view path) const {
  for (size_t i = 0; i < routes_.size(); ++i) {
    if (routes_[i] == path) return i;
  }
  return Other();
}

void RequestCounts::Count(size_t route, unsigned status) {
  // Keeps both indexes inside the table: status 599 lands in column 499, and 600 is dropped.
  if (route > Other() || status < kFirstStatus || status >= kFirstStatus + kStatuses) return;
  rows_[route][status - kFirstStatus].fetch_add(1, std::memory_order_relaxed);
}

std::vector<RequestCounts::Entry> RequestCounts::Snapshot() const {
  std::vector<Entry> out;
  for (size_t r = 0; r <= Other(); ++r) {
    const std::string_view path = r < routes_.size() ? std::string_view(routes_[r]) : kOther;
    for (unsigned i = 0; i < kStatuses; ++i) {
      const uint64_t n = rows_[r][i].load(std::memory_order_relaxed);
      // The entry's path is a view into routes_ or kOther, so a snapshot must not outlive this
      // object.
      if (n > 0) out.push_back({path, kFirstStatus + i, n});
    }
  }
  return out;
}

}  // namespace corvane::server
