// The fixed routes of the service: the paths it serves besides the metrics
// path. One list, read by the router's set-up and by the check of a metrics
// path from the configuration file, so the two cannot disagree.
//
// Thread-safety: constants and a pure function.
#ifndef CORVANE_SERVER_ROUTES_H_
#define CORVANE_SERVER_ROUTES_H_

#include <array>
#include <string_view>

namespace corvane::server {

inline constexpr std::string_view kHealthzPath = "/healthz";
// The landing page; it also takes every path that no route names (with 404).
inline constexpr std::string_view kLandingPagePath = "/";
inline constexpr std::string_view kFaviconPath = "/favicon.ico";

inline constexpr std::array<std::string_view, 3> kFixedRoutePaths = {kHealthzPath, kLandingPagePath,
                                                                     kFaviconPath};

// Why the router could not take `path` as the metrics route ("it must begin
// with \"/\"", "another route has that path"), or "" when it can.
std::string_view MetricsPathProblem(std::string_view path);

// Why the router could not take `path` as a second metrics route beside
// `metricsPath`, or "" when it can.
std::string_view SecondMetricsPathProblem(std::string_view path, std::string_view metricsPath);

}  // namespace corvane::server

#endif  // CORVANE_SERVER_ROUTES_H_
