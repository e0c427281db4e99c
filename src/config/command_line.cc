#include "config/command_line.h"

#include "util/uri.h"

namespace corvane::config {

void DeclareOptions(FlagSet& flags, CommandLine* out) {
  flags.Text("scrape_uri", 's', "Scrape URI", kDefaultScrapeUri, &out->scrapeUri);
  flags.Switch("insecure", 0, "Ignore server certificate if using https, Default: false.",
               &out->insecure);
  flags.Text("config", 'c', "Configuration file", kDefaultConfigFile, &out->configFile);
  flags.Duration("rate_limit_interval", 0, "rate limit interval", "1s", &out->rateLimitInterval);
  flags.Number("rate_limit_size", 0, "rate limit size", "100", &out->rateLimitSize);
  flags.Switch("use_ratelimit", 0, "use rate limit", &out->useRateLimit);
}

ParseOutcome ParseCommandLine(const std::string& program, std::span<const std::string> args,
                              CommandLine* out) {
  FlagSet flags(program);
  DeclareOptions(flags, out);
  return flags.Parse(args);
}

void CheckOptions(CommandLine& options, logger::Logger& log) {
  if (!options.scrapeUri.empty()) {
    if (auto valid = util::ValidateUri(options.scrapeUri); !valid) {
      log.Logf(logger::Level::kWarning, "Invalid scrape uri: {}", valid.error());
      log.Logf(logger::Level::kWarning, "Use default scrape uri: {}", kDefaultScrapeUri);
      options.scrapeUri = kDefaultScrapeUri;
    }
  }
  if (options.insecure) {
    log.Logf(logger::Level::kWarning,
             "Insecure mode enabled, this is not recommended for production use.");
  }
}

}  // namespace corvane::config
