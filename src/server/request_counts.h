// RequestCounts: the answers the HTTP server has given, by route and status
// code, for the service's own metrics (corvane_http_requests_total).
//
// The routes are fixed when it is made (the metrics path, /healthz, /,
// /favicon.ico, ...); every other path, and a request refused before its path
// was known (a header too large, a request that does not parse), counts as
// "other". A status outside 100 to 599 is not counted (none is answered).
//
// Thread-safety: Count and Snapshot may run on any threads at once; each
// count is one relaxed atomic increment.
#ifndef CORVANE_SERVER_REQUEST_COUNTS_H_
#define CORVANE_SERVER_REQUEST_COUNTS_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::server {

class RequestCounts {
 public:
  static constexpr std::string_view kOther = "other";

  explicit RequestCounts(std::vector<std::string> routes);
  RequestCounts(const RequestCounts&) = delete;
  RequestCounts& operator=(const RequestCounts&) = delete;

  // The index of `path`'s route, or Other().
  size_t RouteOf(std::string_view path) const;
  size_t Other() const { return routes_.size(); }

  void Count(size_t route, unsigned status);

  struct Entry {
    std::string_view path;  // a route's path, or "other"
    unsigned status;
    uint64_t count;
  };
  // Every route and status answered so far, by route then status.
  std::vector<Entry> Snapshot() const;

 private:
  static constexpr unsigned kFirstStatus = 100;
  static constexpr unsigned kStatuses = 500;  // 100 to 599
  using Row = std::array<std::atomic<uint64_t>, kStatuses>;

  const std::vector<std::string> routes_;
  const std::unique_ptr<Row[]> rows_;  // routes_.size() + 1 rows, "other" last
};

}  // namespace corvane::server

#endif  // CORVANE_SERVER_REQUEST_COUNTS_H_
