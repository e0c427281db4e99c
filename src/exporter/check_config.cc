#include "exporter/check_config.h"

#include <fmt/format.h>

#include "config/config_file.h"
#include "exporter/web_security.h"
#include "server/http_server.h"
#include "server/routes.h"
#include "util/quote.h"

namespace corvane::exporter {

std::vector<std::string> CheckConfiguration(const config::CommandLine& options) {
  config::ConfigFileCheck check = config::CheckConfigFile(options.configFile);
  const config::Config& c = check.common;
  const std::string address = fmt::format("{}:{}", c.address, c.port);
  if (const auto listen = server::ParseListenAddress(address); !listen) {
    // Only the port's own text is refused as a port; the rest is the address.
    const bool port = listen.error().Text().ends_with(": invalid port");
    check.Add(port ? "port" : "address", listen.error().Text());
  }
  if (const std::string_view problem = server::MetricsPathProblem(c.metricsPath);
      !problem.empty() && !options.telemetryPath) {
    check.Add("metricsPath", fmt::format("{}: {}", util::Quote(c.metricsPath), problem));
  }
  if (options.netns.value_or(check.netns.enabled)) {
    // Served beside the metrics path, the namespaces' path must differ from it.
    const std::string& path = check.netns.path;
    const std::string metrics = options.telemetryPath.value_or(c.metricsPath);
    if (const std::string_view problem = server::SecondMetricsPathProblem(path, metrics);
        !problem.empty() && config::NetnsPathProblem(path).empty()) {
      check.Add("netns.path", fmt::format("{}: {}", util::Quote(path), problem));
    }
  }
  std::vector<std::string> problems = check.InFileOrder();
  // The options over the file, judged as start-up would.
  for (const std::string& a : options.listenAddresses.value_or(std::vector<std::string>{})) {
    if (const auto listen = server::ParseListenAddress(a); !listen) {
      problems.push_back(fmt::format("--web.listen-address={}: {}", a, listen.error()));
    }
  }
  if (options.telemetryPath) {
    if (const std::string_view problem = server::MetricsPathProblem(*options.telemetryPath);
        !problem.empty()) {
      problems.push_back(
          fmt::format("--web.telemetry-path {}: {}", util::Quote(*options.telemetryPath), problem));
    }
  }
  if (!options.webConfigFile.empty()) {
    // The same reading as at start-up, TLS context included: a certificate
    // and key that do not match are found here too.
    if (auto web = WebSecurity::Read(options.webConfigFile); !web) {
      problems.push_back(web.error().Text());
    }
  }
  return problems;
}

}  // namespace corvane::exporter
