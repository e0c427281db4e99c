// The configuration file's reading on arbitrary input: never a crash or an
// exception, and a failure always leaves a message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_file.h"
#include "config/scrape_selection.h"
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

  // The scrape selection: a strict section, a list and a switch, then the
  // checks its values go through; a chosen list is always in the fixed order.
  corvane::config::ScrapeSelection sel;
  const std::vector<corvane::config::YamlField> selection = {
      {"devices",
       std::vector<corvane::config::YamlField>{{"include", &sel.devicesInclude},
                                               {"exclude", &sel.devicesExclude}},
       corvane::config::UnknownKeys::kRefuse},
      {"collectors", &sel.collectors},
      {"self_metrics", &sel.selfMetrics},
  };
  const auto checked = doc->Check(selection);
  for (const auto& p : checked.problems) {
    if (p.text.empty()) std::abort();
  }
  for (const std::string& pattern : {sel.devicesInclude, sel.devicesExclude}) {
    const auto valid = corvane::config::CheckDevicePattern(pattern);
    if (!valid && valid.error().Text().rfind("invalid pattern: ", 0) != 0) std::abort();
  }
  if (const auto chosen = corvane::config::ChooseCollectors(sel.collectors); chosen) {
    auto at = corvane::config::kCollectorNames.begin();
    for (const std::string& name : *chosen) {
      at = std::find(at, corvane::config::kCollectorNames.end(), name);
      if (at == corvane::config::kCollectorNames.end()) std::abort();
      ++at;
    }
  }
  return 0;
}
