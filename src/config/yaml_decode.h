// Decoding the configuration file: YAML onto records that already hold their
// defaults, the way the file's keys are documented.
//
// A record is described by a table of fields (key -> where its value goes);
// one parsed document can be decoded onto several tables:
//
//   std::vector<YamlField> fields = {
//       {"port", &config.port},
//       {"log", std::vector<YamlField>{{"level", &config.logging.level}}},
//   };
//   util::Result<YamlDocument> doc = YamlDocument::Parse(text);
//   if (doc) util::Result<void> r = doc->Decode(fields);
//
// Only the first document is read. Keys match exactly, letter case included;
// unknown keys are ignored. An absent key keeps its field; a key without value
// (or null) sets text to "", a whole number to 0, a switch to false and
// empties a list or a map; a section without value keeps its fields. A value
// of the wrong type keeps its field while every other key applies, and the
// failure lists each bad value with its line ("yaml: unmarshal errors: line
// 3: ..."). Text that is not YAML fails to parse and applies nothing.
//
// Lists and maps hold text: a list replaces its field with the scalars of a
// sequence, a map with the entries of a mapping in the file's order (a
// repeated entry keeps its first place and its last value).
//
// A strict section (UnknownKeys::kRefuse, for the whole document through
// DecodeRules) fails on a key that no field names and on a repeated key, in
// itself, in every section below it and in its maps, as on a bad value.
//
// Thread-safety: a YamlDocument is read-only after Parse; the functions are pure.
#ifndef CORVANE_CONFIG_YAML_DECODE_H_
#define CORVANE_CONFIG_YAML_DECODE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"

namespace corvane::config {

// What a section does with a key that no field names.
enum class UnknownKeys {
  kIgnore,  // passes over it
  kRefuse,  // fails on it, and on a repeated key, here and in every section below
};

struct YamlField {
  using TextList = std::vector<std::string>;
  using TextMap = std::vector<std::pair<std::string, std::string>>;
  using Target =
      std::variant<std::string*, int64_t*, bool*, std::vector<YamlField>, TextList*, TextMap*>;
  YamlField(std::string name, Target to) : key(std::move(name)), target(std::move(to)) {}
  // A section with its own rule for unknown keys.
  YamlField(std::string name, std::vector<YamlField> section, UnknownKeys unknown)
      : key(std::move(name)), target(std::move(section)), unknownKeys(unknown) {}

  std::string key;
  Target target;
  UnknownKeys unknownKeys = UnknownKeys::kIgnore;  // for a section
};

// How a whole document is laid over its fields.
struct DecodeRules {
  UnknownKeys unknownKeys = UnknownKeys::kIgnore;
  // Whether a failure quotes the scalar it is about ("\"abc\" is not a whole
  // number") or names only its kind ("a scalar is not a whole number"), for
  // files that hold secrets.
  bool quoteValues = true;
};

// A value that does not fit its field, or a key that no field names.
struct YamlProblem {
  int line = 0;             // 1-based
  std::string key;          // the key as written: "max_size"; empty for the document
  std::string path;         // the key with its sections: "log.max_size", "a.list[2]", "a.map.entry"
  std::string text;         // "\"abc\" is not a whole number", "unknown key", "repeated key"
  bool unknownKey = false;  // a key that no field names
  bool ignored = false;     // an unknown key of a section that ignores them: Decode passes over it
};

// The first YAML document of a text, parsed once.
class YamlDocument {
 public:
  // Fails with the parser's message ("yaml: line 2, column 1: ...") when the
  // text is not YAML.
  static util::Result<YamlDocument> Parse(std::string_view text);

  YamlDocument(YamlDocument&&) noexcept;
  YamlDocument& operator=(YamlDocument&&) noexcept;
  ~YamlDocument();

  // Whether the text held a document at all: an empty text, or one of only
  // comments, holds none.
  bool HasDocument() const;

  // Lays the document over `fields`; the failure lists every value that did
  // not fit its field (and every refused key). A document without content
  // changes nothing.
  util::Result<void> Decode(const std::vector<YamlField>& fields,
                            const DecodeRules& rules = {}) const;

  // Lays the document over `fields` as Decode does and returns every
  // problem in the file's order, ignored keys included, with the line of
  // every key that a field names ("log.level" -> 3), of every list item
  // ("a.list[0]") and of every map entry ("a.map.entry").
  struct CheckResult {
    std::vector<YamlProblem> problems;
    std::map<std::string, int> lines;
  };
  CheckResult Check(const std::vector<YamlField>& fields, const DecodeRules& rules = {}) const;

 private:
  struct Root;
  explicit YamlDocument(std::unique_ptr<Root> root);

  // Every problem, or the failure that stopped the decoding itself.
  util::Result<CheckResult> Problems(const std::vector<YamlField>& fields,
                                     const DecodeRules& rules) const;

  std::unique_ptr<Root> root_;
};

// The largest configuration file read; a longer one (or an endless device)
// is refused rather than read into memory.
inline constexpr size_t kMaxConfigFileBytes = size_t{4} << 20;

// A configuration file read whole, or the failure that stopped it: "open
// <path>: <reason>" (then `opened` is false) or "read <path>: <reason>".
struct ConfigFileText {
  bool opened = false;
  util::Result<std::string> text;
};

ConfigFileText ReadConfigFile(const std::string& path);

}  // namespace corvane::config

#endif  // CORVANE_CONFIG_YAML_DECODE_H_
