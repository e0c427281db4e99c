/*
 * Lays the settings of a YAML file over a Config that already holds its defaults, then checks the
 * resulting metrics path. The field table points straight into the caller's record, so decoding
 * writes there directly. Failures go to the log and not to the caller: an unreadable file ends the
 * load early, whereas a decoding failure still reaches the path check.
 */
#include "exporter/config.h"

#include <vector>

#include "config/command_line.h"
#include "config/yaml_decode.h"
#include "util/quote.h"

namespace corvane::exporter {
namespace {

constexpr char kDefaultMetricsPath[] = "/metrics";

// Why the router could not take `path` as the metrics route, or "".
std::string_view MetricsPathProblem(std::string_view path) {
  // The empty test must come first, since path[0] is read right after it.
  if (path.empty() || path[0] != '/') return "it must begin with \"/\"";
  if (path == "/" || path == "/healthz" || path == "/favicon.ico") {
    return "another route has that path";
  }
  return {};
}

}  // namespace

void LoadConfig(const std::string& configOption, Config& config, logger::Logger& log) {
  using logger::Level;
  const std::string path = configOption.empty() ? config::kDefaultConfigFile : configOption;
  const util::Result<std::string> text = config::ReadConfigFile(path);
  if (!text) {
    log.Logf(Level::kError, "Failed to read config file: {}", text.error());
    log.Logf(Level::kInfo, "Use default config");
    return;
  }
  Logging& l = config.Logging;
  const std::vector<config::YamlField> fields = {
      {"log", std::vector<config::YamlField>{{"level", &l.Level},
                                             {"log_path", &l.LogPath},
                                             {"max_size", &l.MaxSize},
                                             {"max_age", &l.MaxAge}}},
      {"address", &config.Address},
      {"port", &config.Port},
      {"metricsPath", &config.MetricsPath},
  };
  if (const util::Result<bool> decoded = config::DecodeYaml(*text, fields); !decoded) {
    log.Logf(Level::kError, "Failed to parse config file: {}", decoded.error());
    log.Logf(Level::kInfo, "Use default config");
  } else {
    log.Logf(Level::kInfo, "Loaded config file from: {}", path);
    log.Logf(Level::kInfo, "CommonConfig file loaded");
  }
  // Keys that fit may have been applied even when decoding failed, so the check runs then too:
  // with a bad port and metricsPath "metrics", the port keeps its value and the path becomes
  // "/metrics".
  if (const std::string_view problem = MetricsPathProblem(config.MetricsPath); !problem.empty()) {
    log.Logf(Level::kError, "Invalid metricsPath {}: {}; using {}", util::quote(config.MetricsPath),
             problem, kDefaultMetricsPath);
    config.MetricsPath = kDefaultMetricsPath;
  }
}

}  // namespace corvane::exporter
