// Limits: bounds an operator may set against one greedy client. The file's
// `limits:` section gives them, the command line may override each one
// (--web.max-waiting-scrapes, --web.max-connections-per-client,
// --rate_limit_per_client), and ResolveLimits joins the two once at set-up.
// Unset (absent or 0), none applies: what the service did before they
// existed. Like the scrape selection, a bad value is never passed over.
//
// Thread-safety: plain values and pure functions.
#ifndef CORVANE_CONFIG_LIMITS_H_
#define CORVANE_CONFIG_LIMITS_H_

#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace corvane::config {

struct CommandLine;
struct ConfigFile;

struct Limits {
  // Scrapes that may wait for the next collection of the metrics path; more
  // are answered 503. 0: no bound.
  int64_t maxWaitingScrapes = 0;
  // Connections one client address may hold; more are closed at once. 0: no cap.
  int64_t maxConnectionsPerClient = 0;
  // With the rate limit on: a bucket per client address instead of one for all.
  bool rateLimitPerClient = false;

  bool operator==(const Limits&) const = default;
};

// Whether `value` can bound anything: "must be 0 or more" otherwise.
util::Result<void> CheckLimit(int64_t value);

// The file's limits with the command line's on top; fails with the file's
// problem if it had one (config_file.h: selectionProblem).
util::Result<Limits> ResolveLimits(const ConfigFile& file, const CommandLine& options);

}  // namespace corvane::config

#endif  // CORVANE_CONFIG_LIMITS_H_
