// YAML decoding onto the configuration records on arbitrary input: never a
// crash or an exception, and a failure always leaves a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "config/yaml_decode.h"
#include "exporter/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  corvane::exporter::Config c;
  corvane::exporter::Logging& l = c.Logging;
  const std::vector<corvane::config::YamlField> fields = {
      {"log", std::vector<corvane::config::YamlField>{{"level", &l.Level},
                                                      {"log_path", &l.LogPath},
                                                      {"max_size", &l.MaxSize},
                                                      {"max_age", &l.MaxAge}}},
      {"address", &c.Address},
      {"port", &c.Port},
      {"metricsPath", &c.MetricsPath},
  };
  const auto r = corvane::config::DecodeYaml(text, fields);
  if (!r && r.error().text().empty()) std::abort();

  corvane::config::Settings s;
  const std::vector<corvane::config::YamlField> settings = {{"scrape_uri", &s.ScrapeUri},
                                                            {"insecure", &s.Insecure}};
  const auto r2 = corvane::config::DecodeYaml(text, settings);
  if (!r2 && r2.error().text().empty()) std::abort();
  return 0;
}
