/*
 * Reads the YAML configuration for two uses: LoadConfigFile for start-up and CheckConfigFile for a
 * report of its problems. Both read and parse the text once and describe the known keys with lists
 * of YamlField, whose pointers say where each value goes. Start-up fills three parts from the same
 * document, the common settings, the exporter settings and the scrape selection with its limits,
 * and each part records its own failure. The check puts all the keys into one list and gathers the
 * problems with their lines, for InFileOrder to sort.
 */
#include "config/config_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "config/yaml_decode.h"
#include "logger/byte_size.h"
#include "util/quote.h"
#include "util/result.h"
#include "util/strings.h"

namespace corvane::config {
namespace {

using logger::Level;

// The fields point into `c`, which must outlive the decoding. "log" does not ask for kRefuse,
// unlike the groups in SelectionFields.
std::vector<YamlField> CommonFields(Config& c) {
  Logging& l = c.logging;
  return {
      {"log", std::vector<YamlField>{{"level", &l.level},
                                     {"log_path", &l.logPath},
                                     {"max_size", &l.maxSize},
                                     {"max_age", &l.maxAge}}},
      {"address", &c.address},
      {"port", &c.port},
      {"metricsPath", &c.metricsPath},
  };
}

std::vector<YamlField> SettingsFields(Settings& s) {
  return {{"scrape_uri", &s.scrapeUri}, {"insecure", &s.insecure}};
}

// `devices` and `limits` are strict: a misspelt sub-key would silently widen
// the filter or drop a bound.
std::vector<YamlField> SelectionFields(ScrapeSelection& s, Limits& l) {
  // A top-level key added here must also be added to IsSelectionKey, or LoadSelection would drop
  // the problems found under it. The fields point into `s` and `l`, so both must outlive the
  // decoding.
  return {
      {"devices",
       std::vector<YamlField>{{"include", &s.devicesInclude}, {"exclude", &s.devicesExclude}},
       UnknownKeys::kRefuse},
      {"collectors", &s.collectors},
      {"self_metrics", &s.selfMetrics},
      {"netstat", std::vector<YamlField>{{"fields", &s.netstatFields}}, UnknownKeys::kRefuse},
      {"sockets", std::vector<YamlField>{{"max_ports", &s.socketsMaxPorts}}, UnknownKeys::kRefuse},
      {"netns",
       std::vector<YamlField>{{"enabled", &s.netns.enabled},
                              {"path", &s.netns.path},
                              {"include", &s.netns.include},
                              {"exclude", &s.netns.exclude},
                              {"unnamed", &s.netns.unnamed},
                              {"max", &s.netns.max}},
       UnknownKeys::kRefuse},
      {"ethtool",
       std::vector<YamlField>{{"include", &s.ethtoolInclude}, {"exclude", &s.ethtoolExclude}},
       UnknownKeys::kRefuse},
      {"limits",
       std::vector<YamlField>{{"max_waiting_scrapes", &l.maxWaitingScrapes},
                              {"max_connections_per_client", &l.maxConnectionsPerClient},
                              {"rate_limit_per_client", &l.rateLimitPerClient}},
       UnknownKeys::kRefuse},
  };
}

// Matches a key itself or something below it, with the separator as part of the prefix:
// "devices.include" and "collectors[2]" match, while a key such as "devices_old" does not.
bool IsSelectionKey(std::string_view path) {
  return path == "devices" || path.starts_with("devices.") || path == "collectors" ||
         path.starts_with("collectors[") || path == "self_metrics" || path == "limits" ||
         path.starts_with("limits.") || path == "netstat" || path.starts_with("netstat.") ||
         path == "sockets" || path.starts_with("sockets.") || path == "netns" ||
         path.starts_with("netns.") || path == "ethtool" || path.starts_with("ethtool.");
}

// "<file>:<line>: <key>: <problem>", without the line when it is not known.
std::string AtLine(std::string_view path, int line, std::string_view key,
                   std::string_view problem) {
  if (line == 0) return fmt::format("{}: {}: {}", path, key, problem);
  return fmt::format("{}:{}: {}: {}", path, line, key, problem);
}

// The key is the dotted path as the file would nest it, for example "netns.max", because callers
// look up its line by that text.
struct KeyProblem {
  std::string key;
  util::Error error;
};

// The values of the selection that decoded but cannot be taken: patterns that
// RE2 does not compile, a collector list that is empty or names an unknown or
// repeated collector. Leaves the collector list in its fixed order.
std::vector<KeyProblem> SelectionValueProblems(ScrapeSelection& s, const Limits& l) {
  // Goes on after a problem, so the caller gets one for each bad value. Keys absent from the file
  // are checked too, with their defaults, so a default must pass its own check.
  std::vector<KeyProblem> out;
  const std::pair<const char*, int64_t> limits[] = {
      {"limits.max_waiting_scrapes", l.maxWaitingScrapes},
      {"limits.max_connections_per_client", l.maxConnectionsPerClient},
      {"sockets.max_ports", s.socketsMaxPorts},
      {"netns.max", s.netns.max}};
  for (const auto& [key, value] : limits) {
    if (auto valid = CheckLimit(value); !valid) out.push_back({key, valid.error()});
  }
  if (auto valid = CheckDevicePattern(s.devicesInclude); !valid) {
    out.push_back({"devices.include", valid.error()});
  }
  if (auto valid = CheckDevicePattern(s.devicesExclude); !valid) {
    out.push_back({"devices.exclude", valid.error()});
  }
  if (auto valid = CheckDevicePattern(s.netstatFields); !valid) {
    out.push_back({"netstat.fields", valid.error()});
  }
  // NetnsPathProblem answers with text instead of a Result: an empty view means the path can be
  // taken. The quoted path is added here, since that text is only the problem.
  if (const std::string_view problem = NetnsPathProblem(s.netns.path); !problem.empty()) {
    out.push_back(
        {"netns.path", util::Error(fmt::format("{}: {}", util::Quote(s.netns.path), problem))});
  }
  if (auto valid = CheckDevicePattern(s.netns.include); !valid) {
    out.push_back({"netns.include", valid.error()});
  }
  if (auto valid = CheckDevicePattern(s.netns.exclude); !valid) {
    out.push_back({"netns.exclude", valid.error()});
  }
  if (auto valid = CheckDevicePattern(s.ethtoolInclude); !valid) {
    out.push_back({"ethtool.include", valid.error()});
  }
  if (auto valid = CheckDevicePattern(s.ethtoolExclude); !valid) {
    out.push_back({"ethtool.exclude", valid.error()});
  }
  // The list is replaced only on success. On failure it stays as the file wrote it, which
  // CheckConfigFile relies on: CollectorProblems then numbers the entries as the file does, and
  // "collectors[n]" finds the right line.
  if (auto chosen = ChooseCollectors(s.collectors); !chosen) {
    out.push_back({"collectors", chosen.error()});
  } else {
    s.collectors = std::move(*chosen);
  }
  return out;
}

// A file that cannot be read or is not YAML keeps the default selection, as
// it keeps every other default: the common reading has said why.
void LoadSelection(const std::string& path, const std::optional<util::Result<YamlDocument>>& doc,
                   ConfigFile& file) {
  // Two cases end here: no document, because the text could not be read, and a document that holds
  // a parse error.
  if (!doc || !*doc) return;
  // Decoded into locals and moved to `file` only when nothing is wrong, so one bad value leaves
  // the whole selection and the limits at their defaults, never a mix.
  ScrapeSelection s;
  Limits l;
  const YamlDocument::CheckResult checked = (*doc)->Check(SelectionFields(s, l));
  struct Found {
    int line;
    std::string text;
  };
  std::vector<Found> found;
  // Problems under other keys are left to LoadCommon and LoadSettings, which decode those keys
  // themselves; ignored ones do not count against the selection.
  for (const YamlProblem& p : checked.problems) {
    if (!p.ignored && IsSelectionKey(p.path)) {
      found.push_back({p.line, AtLine(path, p.line, p.path, p.text)});
    }
  }
  for (const KeyProblem& p : SelectionValueProblems(s, l)) {
    const auto line = checked.lines.find(p.key);
    // A key without a recorded line, such as one left at its default, gets 0, which AtLine leaves
    // out of the text.
    const int at = line == checked.lines.end() ? 0 : line->second;
    found.push_back({at, AtLine(path, at, p.key, p.error.Text())});
  }
  if (found.empty()) {
    file.selection = std::move(s);
    file.limits = l;
    return;
  }
  const auto first = std::min_element(found.begin(), found.end(),
                                      [](const auto& a, const auto& b) { return a.line < b.line; });
  file.selectionProblem = util::Error(first->text);
}

void LoadCommon(const std::string& path, const ConfigFileText& read,
                const std::optional<util::Result<YamlDocument>>& doc, ConfigFile& file) {
  std::vector<ConfigMessage>& out = file.commonMessages;
  // Must come before `doc` is used: LoadConfigFile fills `doc` only when there is text, so past
  // this return it can be dereferenced.
  if (!read.text) {
    out.push_back({Level::kError, "Failed to read config file: " + read.text.error().Text()});
    out.push_back({Level::kInfo, "Use default config"});
    return;
  }
  const util::Result<void> decoded =
      *doc ? (*doc)->Decode(CommonFields(file.common)) : util::Result<void>(doc->error());
  if (!decoded) {
    out.push_back({Level::kError, "Failed to parse config file: " + decoded.error().Text()});
    out.push_back({Level::kInfo, "Use default config"});
    return;
  }
  out.push_back({Level::kInfo, "Loaded config file from: " + path});
  out.push_back({Level::kInfo, "CommonConfig file loaded"});
}

// The exporter settings come from the option's path as given: an empty one
// names no file, even though the common configuration then came from the
// default file.
void LoadSettings(const std::string& configOption, const ConfigFileText& read,
                  const std::optional<util::Result<YamlDocument>>& doc, ConfigFile& file) {
  std::vector<ConfigMessage>& out = file.settingsMessages;
  struct stat st {};
  // stat is asked only when the file could not be opened, to tell a missing file from one that
  // exists but cannot be opened. The second case goes on to the failure messages below.
  if (configOption.empty() || (!read.opened && ::stat(configOption.c_str(), &st) != 0)) {
    out.push_back({Level::kError, configOption + " file not found"});
    return;
  }
  // The first stage that fails gives the text: reading, parsing, decoding, then a file without a
  // document. A file that could not be opened logs "Failed to open" and then "Failed to unpack"
  // with the same error; one that opened but could not be read logs only the second.
  std::optional<util::Error> failure;
  if (!read.text) {
    if (!read.opened) {
      out.push_back({Level::kError, "Failed to open config file: " + read.text.error().Text()});
    }
    failure = read.text.error();
  } else if (!*doc) {
    failure = doc->error();
  } else if (auto decoded = (*doc)->Decode(SettingsFields(file.settings)); !decoded) {
    failure = decoded.error();
  } else if (!(*doc)->HasDocument()) {
    failure = util::Error("EOF");
  }
  if (failure) {
    out.push_back({Level::kError, "Failed to unpack config: " + failure->Text()});
    out.push_back({Level::kInfo, "Use default config"});
  }
}

}  // namespace

void ConfigFileCheck::Add(const std::string& key, std::string_view problem) {
  const auto line = lines.find(key);
  const int at = line == lines.end() ? 0 : line->second;
  problems.push_back({at, AtLine(path, at, key, problem)});
}

std::vector<std::string> ConfigFileCheck::InFileOrder() const {
  // Sorts a copy, since the method is const, and its texts can then be moved out. The sort is
  // stable: problems on one line stay in the order found, and those without a line come first.
  std::vector<Problem> sorted = problems;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Problem& a, const Problem& b) { return a.line < b.line; });
  std::vector<std::string> out;
  for (Problem& p : sorted) out.push_back(std::move(p.text));
  return out;
}

// An unreadable file, bad YAML or an empty document returns at once with a single problem, as
// there are no values to check. After that, problems are collected without stopping.
ConfigFileCheck CheckConfigFile(const std::string& configOption) {
  ConfigFileCheck check;
  check.path = configOption.empty() ? kDefaultConfigFile : configOption;
  const ConfigFileText read = ReadConfigFile(check.path);
  if (!read.text) {
    check.problems.push_back({0, fmt::format("{}: {}", check.path, read.text.error())});
    return check;
  }
  const util::Result<YamlDocument> doc = YamlDocument::Parse(*read.text);
  if (!doc) {
    check.problems.push_back({0, fmt::format("{}: {}", check.path, doc.error())});
    return check;
  }
  if (!doc->HasDocument()) {
    // Start-up reads such a file without complaint for the common settings
    // but not for the exporter settings: say what it will do.
    check.problems.push_back(
        {0, fmt::format("{}: holds no YAML document: start-up keeps every default and logs "
                        "\"Failed to unpack config: EOF\"",
                        check.path)});
    return check;
  }
  Settings settings;
  ScrapeSelection selection;
  Limits limits;
  // All groups go into one list, so a single Check knows the keys of each and records the lines of
  // them all. Settings, selection and limits are locals that receive the values; the common part
  // is kept in the result.
  std::vector<YamlField> fields = CommonFields(check.common);
  for (YamlField& f : SettingsFields(settings)) fields.push_back(std::move(f));
  for (YamlField& f : SelectionFields(selection, limits)) fields.push_back(std::move(f));
  YamlDocument::CheckResult checked = doc->Check(fields);
  // Moved before the value checks below, because Add and the collector loop look up lines in
  // check.lines.
  check.lines = std::move(checked.lines);
  for (const YamlProblem& p : checked.problems) {
    if (p.path.empty()) {
      check.problems.push_back(
          {p.line, p.line == 0 ? fmt::format("{}: {}", check.path, p.text)
                               : fmt::format("{}:{}: {}", check.path, p.line, p.text)});
    } else {
      check.problems.push_back(
          {p.line, fmt::format("{}:{}: {}: {}", check.path, p.line, p.path, p.text)});
    }
  }
  // Compared in lower case, so "INFO" passes, while the message quotes the level as written.
  const Logging& l = check.common.logging;
  if (const std::string level = util::AsciiLower(l.level);
      level != "debug" && level != "info" && level != "warn") {
    check.Add("log.level", fmt::format("{} is not debug, info or warn", util::Quote(l.level)));
  }
  if (const util::Result<uint64_t> size = logger::ParseSize(l.maxSize); !size) {
    check.Add("log.max_size", size.error().Text());
  }
  for (const KeyProblem& p : SelectionValueProblems(selection, limits)) {
    // ChooseCollectors yields one error for the whole list, so taking it as well would report a
    // bad entry twice.
    if (p.key == "collectors") continue;  // every entry's own problem below
    check.Add(p.key, p.error.Text());
  }
  for (const CollectorProblem& p : CollectorProblems(selection.collectors)) {
    // The line is that of the bad entry if known, else that of the "collectors" key, else 0. A
    // problem without an entry number concerns the list as a whole and starts at the second step.
    const auto item =
        p.entry ? check.lines.find(fmt::format("collectors[{}]", *p.entry)) : check.lines.end();
    const auto key = check.lines.find("collectors");
    const int at = item != check.lines.end()  ? item->second
                   : key != check.lines.end() ? key->second
                                              : 0;
    check.problems.push_back({at, AtLine(check.path, at, "collectors", p.error.Text())});
  }
  check.netns = selection.netns;
  return check;
}

// The text is read once, so the three parts see the same content even if the file changes
// meanwhile. LoadSettings gets the option as given and not `path`, because it treats an empty
// option as no file; the other two use the default path then.
ConfigFile LoadConfigFile(const std::string& configOption) {
  const std::string path = configOption.empty() ? kDefaultConfigFile : configOption;
  const ConfigFileText read = ReadConfigFile(path);
  std::optional<util::Result<YamlDocument>> doc;
  if (read.text) doc.emplace(YamlDocument::Parse(*read.text));
  ConfigFile file;
  LoadCommon(path, read, doc, file);
  LoadSettings(configOption, read, doc, file);
  LoadSelection(path, doc, file);
  return file;
}

}  // namespace corvane::config
