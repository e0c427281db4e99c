// The configuration file's reading on arbitrary input: never a crash or an
// exception, and a failure always leaves a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "config/config_file.h"
#include "config/yaml_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto doc = corvane::config::YamlDocument::Parse(text);
  if (!doc) {
    if (doc.error().Text().empty()) std::abort();
    return 0;
  }
  corvane::config::Config c;
  corvane::config::Logging& l = c.logging;
  const std::vector<corvane::config::YamlField> fields = {
      {"log", std::vector<corvane::config::YamlField>{{"level", &l.level},
                                                      {"log_path", &l.logPath},
                                                      {"max_size", &l.maxSize},
                                                      {"max_age", &l.maxAge}}},
      {"address", &c.address},
      {"port", &c.port},
      {"metricsPath", &c.metricsPath},
  };
  const auto r = doc->Decode(fields);
  if (!r && r.error().Text().empty()) std::abort();

  corvane::config::Settings s;
  const std::vector<corvane::config::YamlField> settings = {{"scrape_uri", &s.scrapeUri},
                                                            {"insecure", &s.insecure}};
  const auto r2 = doc->Decode(settings);
  if (!r2 && r2.error().Text().empty()) std::abort();
  return 0;
}
