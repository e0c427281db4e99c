// Decoding the configuration file: YAML onto records that already hold their
// defaults, the way the file's keys are documented.
//
// A record is described by a table of fields (key -> where its value goes):
//
//   std::vector<YamlField> fields = {
//       {"port", &config.Port},
//       {"log", std::vector<YamlField>{{"level", &config.Logging.Level}}},
//   };
//   auto r = DecodeYaml(text, fields);
//
// Only the first document is read. Keys match exactly, letter case included;
// unknown keys are ignored. An absent key keeps its field; a key without value
// (or null) sets text to "", a whole number to 0 and a switch to false; a
// section without value keeps its fields. A value of the wrong type keeps its
// field while every other key applies, and the failure lists each bad value
// with its line ("yaml: unmarshal errors: line 3: ..."). Text that is not
// YAML applies nothing.
//
// Thread-safety: pure functions.
#ifndef CORVANE_CONFIG_YAML_DECODE_H_
#define CORVANE_CONFIG_YAML_DECODE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace corvane::config {

struct YamlField {
  using Target = std::variant<std::string*, int64_t*, bool*, std::vector<YamlField>>;
  YamlField(std::string key, Target target) : key(std::move(key)), target(std::move(target)) {}

  std::string key;
  Target target;
};

// Decodes the first YAML document of `text` onto `fields`. Returns whether
// the text held a document at all (an empty file, or only comments, holds
// none and changes nothing).
util::Result<bool> DecodeYaml(std::string_view text, const std::vector<YamlField>& fields);

// The largest configuration file read; a longer one (or an endless device)
// is refused rather than read into memory.
inline constexpr size_t kMaxConfigFileBytes = size_t{4} << 20;

// Reads a whole configuration file. Failures read "open <path>: <reason>" or
// "read <path>: <reason>"; `openFailed` tells which step failed.
util::Result<std::string> ReadConfigFile(const std::string& path, bool* openFailed = nullptr);

}  // namespace corvane::config

#endif  // CORVANE_CONFIG_YAML_DECODE_H_
