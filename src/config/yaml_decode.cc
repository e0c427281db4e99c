/*
 * Decodes YAML text into caller-owned variables described by a table of fields, collecting the
 * problems met instead of stopping at the first. YamlDocument::Parse builds the yaml-cpp tree;
 * Problems walks it with a Decoder, which writes values through the field pointers and records
 * lines by path. Check returns that result as it is, while Decode joins the problems that count
 * into one error. Parse and Problems catch exceptions and turn them into errors. ReadConfigFile
 * stands apart and supplies the text, up to a size limit.
 */
#include "config/yaml_decode.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <exception>
#include <set>
#include <sstream>

#include "util/numbers.h"
#include "util/quote.h"
#include "util/unique_fd.h"

namespace corvane::config {
namespace {

constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
// yaml-cpp gives this tag to unquoted scalars and "!" to quoted ones, which is how a quoted "5" is
// kept from passing as a number.
constexpr std::string_view kPlainTag = "?";  // a plain scalar, its type to be resolved

// How a bad value is shown in a failure: a scalar quoted (long ones cut) or,
// when values must not be shown, by its kind; a collection by its kind.
std::string Describe(const YAML::Node& node, bool quoteValues) {
  constexpr size_t kShown = 64;
  if (node.IsSequence()) return "a sequence";
  if (node.IsMap()) return "a mapping";
  if (!quoteValues) return node.IsNull() ? "null" : "a scalar";
  const std::string& s = node.Scalar();
  if (s.size() <= kShown) return util::Quote(s);
  return util::Quote(s.substr(0, kShown)) + "...";
}

// Prefers the value's position and falls back on the key's. yaml-cpp counts lines from 0, so 1 is
// added, which leaves 0 free to mean that no position is known.
int LineOf(const YAML::Node& value, const YAML::Node& key) {
  const YAML::Mark m = value.Mark().is_null() ? key.Mark() : value.Mark();
  return m.is_null() ? 0 : m.line + 1;
}

// yaml-cpp marks a null value where the next token begins, often a later
// line; strict sections and maps of text give such a value its key's line.
// (Lenient sections keep the value's mark, as they always have.)
int KeyLine(const YAML::Node& value, const YAML::Node& key) {
  return value.IsNull() ? LineOf(key, key) : LineOf(value, key);
}

bool IsDigitIn(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0' < base;
  if (base == 16) return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return false;
}

enum class IntStatus { kOk, kSyntax, kRange };

// A YAML whole number: decimal, "0x" hexadecimal or "0o" octal with an
// optional sign, or a decimal float whose value is whole.
IntStatus ParseYamlInt(std::string_view s, int64_t& out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.starts_with("0x")) {
    base = 16;
    body.remove_prefix(2);
  } else if (body.starts_with("0o")) {
    base = 8;
    body.remove_prefix(2);
  }
  // The test for empty matters because all_of is true on an empty range. What "0x" or "-" leaves
  // behind is thus not whole and ends as kSyntax further down, at the base test or the count of
  // digits.
  const bool whole = !body.empty() && std::all_of(body.begin(), body.end(),
                                                  [&](char c) { return IsDigitIn(c, base); });
  if (whole) {
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
    if (ec == std::errc::result_out_of_range) return IntStatus::kRange;
    if (ec != std::errc() || end != body.data() + body.size()) return IntStatus::kSyntax;
    constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
    // int64_t reaches one further down than up. For "-9223372036854775808" the magnitude is
    // kMaxPositive + 1, which does not fit int64_t before negation, so INT64_MIN is set directly.
    if (neg) {
      if (magnitude > kMaxPositive + 1) return IntStatus::kRange;
      out = magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    } else {
      if (magnitude > kMaxPositive) return IntStatus::kRange;
      out = static_cast<int64_t>(magnitude);
    }
    return IntStatus::kOk;
  }
  if (base != 10) return IntStatus::kSyntax;
  // A float in YAML's decimal form only: no "inf", "nan" or hexadecimal.
  size_t i = 0, digits = 0;
  while (i < body.size() && IsDigitIn(body[i], 10)) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && IsDigitIn(body[i], 10)) ++i, ++digits;
  }
  if (digits == 0) return IntStatus::kSyntax;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < body.size() && IsDigitIn(body[i], 10)) ++i, ++expDigits;
    if (expDigits == 0) return IntStatus::kSyntax;
  }
  if (i != body.size()) return IntStatus::kSyntax;
  const util::Result<double> d = util::ParseDouble(s);
  if (!d) return IntStatus::kRange;
  // "1e3" has the value 1000 and passes, "1.5" truncates to 1 and is no whole number, and "1e30"
  // is whole but fails the conversion below as out of range.
  if (std::trunc(*d) != *d) return IntStatus::kSyntax;
  const util::Result<int64_t> v = util::DoubleToInt64(*d);
  if (!v) return IntStatus::kRange;
  out = *v;
  return IntStatus::kOk;
}

// The boolean texts of YAML 1.1, which configuration files still use.
int ParseYamlBool(std::string_view s) {
  // Gives 1 for true, 0 for false and -1 for other text. Spellings are matched exactly, so "yEs"
  // is neither.
  for (std::string_view t :
       {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    if (s == t) return 1;
  }
  for (std::string_view f :
       {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    if (s == f) return 0;
  }
  return -1;
}

// Walks one tree and gathers its findings in `problems` and `lines`. It carries on after a
// problem, so targets with good values are written even if others fail. Map and Field call each
// other for nested sections, the dotted path growing at each level.
class Decoder {
 public:
  explicit Decoder(bool quoteValues) : quoteValues_(quoteValues) {}

  // `strict`: whether unknown and repeated keys are problems that Decode
  // reports rather than passes over.
  void Map(const YAML::Node& map, const std::vector<YamlField>& fields, const std::string& prefix,
           bool strict) {
    std::set<std::string> seen;
    for (const auto& entry : map) {
      if (!entry.first.IsScalar()) {
        problems.push_back({LineOf(entry.first, entry.first), "", prefix,
                            Describe(entry.first, quoteValues_) + " is not a key", true, !strict});
        continue;
      }
      const std::string& key = entry.first.Scalar();
      const int line =
          strict ? KeyLine(entry.second, entry.first) : LineOf(entry.second, entry.first);
      // In strict mode the second of two equal keys is reported and skipped. In a lenient section
      // it is applied as well, so for a scalar the last one wins.
      if (strict && !seen.insert(key).second) {
        problems.push_back({line, key, prefix + key, "repeated key", false, false});
        continue;
      }
      bool known = false;
      for (const YamlField& f : fields) {
        if (f.key == key) {
          known = true;
          Field(f, entry.first, entry.second, prefix + key, strict);
        }
      }
      if (known) {
        lines[prefix + key] = line;
      } else {
        problems.push_back({line, key, prefix + key, "unknown key", true, !strict});
      }
    }
  }

  // Every problem, in the order met; empty when every key was known and
  // every value applied.
  std::vector<YamlProblem> problems;
  // The line of every known key, list item and map entry, by its path.
  std::map<std::string, int> lines;

 private:
  void Bad(const YAML::Node& key, const YAML::Node& value, const std::string& path,
           std::string_view what) {
    problems.push_back({LineOf(value, key), key.Scalar(), path,
                        fmt::format("{} is not {}", Describe(value, quoteValues_), what), false});
  }

  // Null resets text, numbers, flags, lists and maps to their empty value, while a null section
  // changes nothing. A flag whose default is true therefore turns false when its key is written
  // without a value, but keeps the default when the key is left out.
  void Field(const YamlField& f, const YAML::Node& key, const YAML::Node& value,
             const std::string& path, bool strict) {
    // Text takes a scalar of any type as written: an unquoted 12 or true becomes "12" or "true".
    if (auto* text = std::get_if<std::string*>(&f.target)) {
      if (value.IsNull()) {
        (*text)->clear();
      } else if (value.IsScalar()) {
        **text = value.Scalar();
      } else {
        Bad(key, value, path, "text");
      }
    } else if (auto* number = std::get_if<int64_t*>(&f.target)) {
      if (value.IsNull()) {
        **number = 0;
        return;
      }
      const std::string& tag = value.Tag();
      int64_t v = 0;
      // The tag is tested before the text, so a quoted number is refused whatever it says. The
      // float tag is let through because ParseYamlInt accepts floats whose value is whole.
      const IntStatus st = !value.IsScalar() ? IntStatus::kSyntax
                           : tag != kPlainTag && tag != kIntTag && tag != kFloatTag
                               ? IntStatus::kSyntax
                               : ParseYamlInt(value.Scalar(), v);
      if (st == IntStatus::kOk) {
        **number = v;
      } else {
        Bad(key, value, path,
            st == IntStatus::kRange ? "in the range of a whole number" : "a whole number");
      }
    } else if (auto* flag = std::get_if<bool*>(&f.target)) {
      if (value.IsNull()) {
        **flag = false;
        return;
      }
      const std::string& tag = value.Tag();
      const int b = value.IsScalar() && (tag == kPlainTag || tag == kBoolTag)
                        ? ParseYamlBool(value.Scalar())
                        : -1;
      if (b < 0) {
        Bad(key, value, path, "true or false");
      } else {
        **flag = b == 1;
      }
    } else if (auto* list = std::get_if<YamlField::TextList*>(&f.target)) {
      List(**list, key, value, path);
    } else if (auto* textMap = std::get_if<YamlField::TextMap*>(&f.target)) {
      TextMap(**textMap, key, value, path, strict);
    } else {
      // If the variant gains another kind without a branch above, std::get throws here, and
      // Problems turns that into an error.
      const auto& section = std::get<std::vector<YamlField>>(f.target);
      if (value.IsNull()) return;  // a section without keys changes nothing
      if (!value.IsMap()) {
        Bad(key, value, path, "a mapping");
        return;
      }
      // Strictness passes downwards: once a section refuses unknown keys, the sections inside it
      // do too, whatever their own setting.
      Map(value, section, path + ".", strict || f.unknownKeys == UnknownKeys::kRefuse);
    }
  }

  // A scalar of a list or a map as text; a problem (and false) for a collection.
  bool Text(const YAML::Node& value, int line, const std::string& key, const std::string& path,
            std::string& out) {
    if (value.IsNull()) {
      out.clear();
    } else if (value.IsScalar()) {
      out = value.Scalar();
    } else {
      problems.push_back(
          {line, key, path, Describe(value, quoteValues_) + " is not text", false, false});
      return false;
    }
    lines[path] = line;
    return true;
  }

  // The list is replaced only when every item is text.
  void List(YamlField::TextList& out, const YAML::Node& key, const YAML::Node& value,
            const std::string& path) {
    if (value.IsNull()) {
      out.clear();
      return;
    }
    if (!value.IsSequence()) {
      Bad(key, value, path, "a sequence");
      return;
    }
    YamlField::TextList items;
    bool ok = true;
    for (const YAML::Node& item : value) {
      const std::string itemPath = fmt::format("{}[{}]", path, items.size());
      std::string text;
      // Text stands before && so that it runs for each item; the other way round, the first bad
      // item would hide the problems of later ones.
      ok = Text(item, LineOf(item, key), key.Scalar(), itemPath, text) && ok;
      // Pushed even when bad, because the next item's index is the size of this list; `ok` already
      // keeps the list from being used.
      items.push_back(std::move(text));
    }
    if (ok) out = std::move(items);
  }

  // The map is replaced only when every entry is text (and, in a strict
  // section, no name repeats).
  void TextMap(YamlField::TextMap& out, const YAML::Node& key, const YAML::Node& value,
               const std::string& path, bool strict) {
    if (value.IsNull()) {
      out.clear();
      return;
    }
    if (!value.IsMap()) {
      Bad(key, value, path, "a mapping");
      return;
    }
    YamlField::TextMap entries;
    bool ok = true;
    for (const auto& entry : value) {
      if (!entry.first.IsScalar()) {
        problems.push_back({LineOf(entry.first, entry.first), "", path,
                            Describe(entry.first, quoteValues_) + " is not a key", false, false});
        ok = false;
        continue;
      }
      const std::string& name = entry.first.Scalar();
      const int line = KeyLine(entry.second, entry.first);
      const std::string entryPath = path + "." + name;
      auto same = std::find_if(entries.begin(), entries.end(),
                               [&](const auto& e) { return e.first == name; });
      if (same != entries.end() && strict) {
        problems.push_back({line, name, entryPath, "repeated key", false, false});
        ok = false;
        continue;
      }
      std::string text;
      if (!Text(entry.second, line, name, entryPath, text)) {
        ok = false;
      } else if (same != entries.end()) {
        // A later entry replaces the value but keeps the first one's place: a: 1, b: 2, a: 3 gives
        // a = 3, then b = 2.
        same->second = std::move(text);
      } else {
        entries.emplace_back(name, std::move(text));
      }
    }
    if (ok) out = std::move(entries);
  }

  bool quoteValues_;
};

util::Error YamlFailure(const YAML::Exception& e) {
  if (e.mark.is_null()) return util::Error("yaml: " + e.msg);
  return util::Error(
      fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
}

}  // namespace

// The class holds this through a unique_ptr, whose deletion needs the complete type, so the moves
// and the destructor are defined after it.
struct YamlDocument::Root {
  YAML::Node node;
};

YamlDocument::YamlDocument(std::unique_ptr<Root> root) : root_(std::move(root)) {}
YamlDocument::YamlDocument(YamlDocument&&) noexcept = default;
YamlDocument& YamlDocument::operator=(YamlDocument&&) noexcept = default;
YamlDocument::~YamlDocument() = default;

util::Result<YamlDocument> YamlDocument::Parse(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    // The first document only.
    return YamlDocument(std::make_unique<Root>(Root{YAML::Load(in)}));
  } catch (const YAML::Exception& e) {
    return YamlFailure(e);
  } catch (const std::exception& e) {
    return util::Error(fmt::format("yaml: {}", e.what()));
  }
}

// An empty stream yields a node without position; a document that is only
// "---" or "~" has one.
bool YamlDocument::HasDocument() const { return !root_->node.Mark().is_null(); }

util::Result<YamlDocument::CheckResult> YamlDocument::Problems(const std::vector<YamlField>& fields,
                                                               const DecodeRules& rules) const {
  const YAML::Node& root = root_->node;
  // An empty text or a null document has no problems and leaves the targets as they were.
  if (!HasDocument() || root.IsNull()) return CheckResult{};
  try {
    if (!root.IsMap()) {
      return CheckResult{{{LineOf(root, root), "", "",
                           Describe(root, rules.quoteValues) + " is not a mapping", false}},
                         {}};
    }
    Decoder d(rules.quoteValues);
    d.Map(root, fields, "", rules.unknownKeys == UnknownKeys::kRefuse);
    return CheckResult{std::move(d.problems), std::move(d.lines)};
  } catch (const YAML::Exception& e) {
    return YamlFailure(e);
  } catch (const std::exception& e) {
    return util::Error(fmt::format("yaml: {}", e.what()));
  }
}

YamlDocument::CheckResult YamlDocument::Check(const std::vector<YamlField>& fields,
                                              const DecodeRules& rules) const {
  util::Result<CheckResult> checked = Problems(fields, rules);
  if (!checked) return {{{0, "", "", checked.error().Text(), false}}, {}};
  return std::move(*checked);
}

util::Result<void> YamlDocument::Decode(const std::vector<YamlField>& fields,
                                        const DecodeRules& rules) const {
  const util::Result<CheckResult> checked = Problems(fields, rules);
  if (!checked) return checked.error();
  std::string joined;
  // Ignored problems, such as unknown keys in a lenient section, do not count; if there are no
  // others, the call succeeds. Values applied before or between problems stay applied even when an
  // error is returned.
  for (const YamlProblem& p : checked->problems) {
    if (p.ignored) continue;
    if (!joined.empty()) joined += "; ";
    joined += p.key.empty()
                  ? fmt::format("line {}: {}", p.line, p.text)
                  : fmt::format("line {}: key {}: {}", p.line, util::Quote(p.key), p.text);
  }
  if (joined.empty()) return {};
  return util::Error("yaml: unmarshal errors: " + joined);
}

// The flag in the result tells whether the file could be opened, which separates a missing file
// from one that failed during reading.
ConfigFileText ReadConfigFile(const std::string& path) {
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {false, util::SystemError(errno, "open " + path)};
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {true, util::SystemError(errno, "read " + path)};
    if (n == 0) break;
    // Tested before appending, so the text never grows past the limit. Counting while reading,
    // instead of asking for the size beforehand, also covers pipes and files that are still
    // growing.
    if (out.size() + static_cast<size_t>(n) > kMaxConfigFileBytes) {
      return {true, util::Error(fmt::format("read {}: file larger than {} bytes", path,
                                            kMaxConfigFileBytes),
                                std::make_error_code(std::errc::file_too_large))};
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return {true, std::move(out)};
}

}  // namespace corvane::config
