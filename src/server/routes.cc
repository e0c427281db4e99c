/*
 * Checks a proposed metrics path against the routes already taken and words the reason for a
 * refusal.
 */
#include "server/routes.h"

#include <algorithm>

namespace corvane::server {

std::string_view MetricsPathProblem(std::string_view path) {
  if (path.empty() || path[0] != '/') return "it must begin with \"/\"";
  if (std::find(kFixedRoutePaths.begin(), kFixedRoutePaths.end(), path) != kFixedRoutePaths.end()) {
    return "another route has that path";
  }
  return {};
}

std::string_view SecondMetricsPathProblem(std::string_view path, std::string_view metricsPath) {
  // Tested first because MetricsPathProblem knows only the fixed routes and would accept a repeat
  // of "/metrics".
  if (path == metricsPath) return "another route has that path";
  return MetricsPathProblem(path);
}

}  // namespace corvane::server
