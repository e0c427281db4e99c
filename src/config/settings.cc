/*
 * Fills the caller's settings from a YAML file in three steps, each of which can end the call
 * early: a status check, a read of the whole text and a decode.
 */
#include "config/settings.h"

#include <sys/stat.h>

#include <vector>

#include "config/yaml_decode.h"

namespace corvane::config {

util::Result<void> Unpack(const std::string& path, Settings& settings, logger::Logger& log) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    log.Logf(logger::Level::kError, "{} file not found", path);
    return {};
  }
  bool openFailed = false;
  const util::Result<std::string> text = ReadConfigFile(path, &openFailed);
  if (!text) {
    if (openFailed) log.Log(logger::Level::kError, {"Failed to open config file: ", text.error()});
    return text.error();
  }
  // The targets point into the caller's object, so decoding writes there directly.
  const std::vector<YamlField> fields = {
      {"scrape_uri", &settings.ScrapeUri},
      {"insecure", &settings.Insecure},
  };
  const util::Result<bool> decoded = DecodeYaml(*text, fields);
  if (!decoded) return decoded.error();
  if (!*decoded) return util::Error("EOF");
  return {};
}

}  // namespace corvane::config
