// FlagSet: the command-line option parser of the service, the parsers of its
// duration and number values, and the roff escaping of its manual page.
//
// Options are declared once, in the order the help listing shows them; each
// writes its value through a pointer given at declaration. Parse applies every
// default (an option without one, a std::optional, is emptied), then the words
// of the command line:
//
//   --name value   --name=value   -n value   -nvalue   --switch   --no-switch
//
// "--" ends the options; the service takes no positional arguments, so any
// word that is not an option (also after "--") is an error. Short switches
// may be grouped ("-hc path"). An option given twice is an error, but for
// one declared Repeated. Parse never
// ends the process itself: it returns what the caller should print and the
// exit status (ParseOutcome), so that it can be tested; main prints and exits.
//
// The parser's own options: -h/--help (listed) and the hidden --help-long and
// --help-man (the listing, and a manual page on standard output).
//
// Thread-safety: a FlagSet is used by one thread; the value parsers are pure
// functions.
#ifndef CORVANE_CONFIG_OPTIONS_H_
#define CORVANE_CONFIG_OPTIONS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace corvane::config {

// A duration: an optional sign, then one or more decimal numbers (with an
// optional fraction), each followed by a unit "ns", "us" (or "µs"), "ms", "s",
// "m" or "h": "1s", "1.5h", "1m30s", "-1s". "0" needs no unit. Fails with
// `invalid duration "x"`, `missing unit in duration "1"`, or
// `unknown unit "x" in duration "1x"`; beyond about 292 years it is invalid.
util::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// A decimal number, optionally signed, with an optional fraction and exponent
// ("100", "2.9", "1e3", "-0.5"), cut toward zero to a whole number. Fails with
// `invalid number "x"` or, beyond the range of a signed 64-bit number,
// `number "x" out of range`.
util::Result<int64_t> ParseNumber(std::string_view s);

// `s` as roff text: a backslash as \e, a hyphen as \- (a minus sign, as
// option names and paths want), and a leading dot or apostrophe kept from
// being read as a request.
std::string RoffEscape(std::string_view s);

// What the manual page says besides the options: the NAME line's
// description, and the DESCRIPTION and further sections as roff text.
struct ManPageText {
  std::string summary;
  std::string description;
  std::vector<std::pair<std::string, std::string>> sections;  // title, roff body
};

// What the caller of Parse does next.
struct ParseOutcome {
  bool proceed = true;     // false: print the texts below and exit with `status`
  int status = 0;          // 0 after help, 1 after an error
  std::string stderrText;  // help listing or error line
  std::string stdoutText;  // manual page
};

class FlagSet {
 public:
  // `program` is the base name of the program file, shown in the help listing
  // and error lines.
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declares an option; `shortName` is 0 when it has none. The default is
  // given as text, as a user would type it, and shown in the listing.
  void Switch(std::string name, char shortName, std::string help, bool* target);
  void Text(std::string name, char shortName, std::string help, std::string defaultValue,
            std::string* target);
  void Duration(std::string name, char shortName, std::string help, std::string defaultValue,
                std::chrono::nanoseconds* target);
  void Number(std::string name, char shortName, std::string help, std::string defaultValue,
              int64_t* target);

  // Options without a default, for settings that the command line overrides
  // only when it gives them: *target is empty unless the option is given.
  // `parse` turns the value given into the target's; its failure is the
  // error line's message as it stands.
  template <typename T>
  void Optional(std::string name, char shortName, std::string help, std::string placeholder,
                std::optional<T>* target, std::function<util::Result<T>(std::string_view)> parse);
  // The same for a switch: true when given as --name, false as --no-name.
  void Switch(std::string name, char shortName, std::string help, std::optional<bool>* target);

  // A text option that may be given more than once, unlike every other:
  // *target holds every value, in order, or is empty unless the option is
  // given. The listing shows it with "..." after its placeholder.
  void Repeated(std::string name, std::string help, std::string placeholder,
                std::optional<std::vector<std::string>>* target,
                std::function<util::Result<std::string>(std::string_view)> parse);

  // A text option for tests alone: neither the help listing nor the manual
  // page shows it.
  void TestOnlyText(std::string name, std::string defaultValue, std::string* target);

  // The manual page's text besides the options.
  void DescribeManPage(ManPageText text) { manPage_ = std::move(text); }

  // `args` is the command line without the program name.
  ParseOutcome Parse(std::span<const std::string> args);

  // "usage: <program> [<flags>]", an empty line, "Flags:" and one entry per
  // visible option; ends with a line end.
  std::string Usage() const;
  // The manual page (roff): NAME, SYNOPSIS, DESCRIPTION, OPTIONS (every
  // option, also the parser's own), then the sections given.
  std::string ManPage() const;

 private:
  enum class Kind { kSwitch, kValue };
  struct Flag {
    std::string name;
    char shortName = 0;
    std::string help;
    Kind kind = Kind::kValue;
    std::string defaultValue;   // as typed; "false" for switches
    std::string placeholder;    // shown for a value without default
    bool quoteDefault = false;  // texts show their default quoted
    bool hidden = false;        // not in the help listing
    bool testOnly = false;      // not in the manual page either
    bool repeatable = false;    // may be given more than once
    bool seen = false;
    std::function<util::Result<void>(std::string_view)> set;
    std::function<void()> clear;  // for an option without a default: runs instead of set
  };

  Flag& Add(std::string name, char shortName, std::string help, std::string defaultValue);
  Flag* FindLong(std::string_view name);
  Flag* FindShort(char name);
  util::Result<void> Assign(Flag& flag, std::string_view value);
  util::Result<void> ParseLong(std::string_view word, std::span<const std::string> args,
                               size_t& next);
  util::Result<void> ParseShort(std::string_view word, std::span<const std::string> args,
                                size_t& next);
  std::string FlagColumn(const Flag& flag) const;

  const std::string program_;
  std::vector<Flag> flags_;  // in declaration order
  ManPageText manPage_;
  bool help_ = false;
  bool helpLong_ = false;
  bool helpMan_ = false;
};

template <typename T>
void FlagSet::Optional(std::string name, char shortName, std::string help, std::string placeholder,
                       std::optional<T>* target,
                       std::function<util::Result<T>(std::string_view)> parse) {
  Flag& f = Add(std::move(name), shortName, std::move(help), "");
  f.placeholder = std::move(placeholder);
  f.clear = [target] { target->reset(); };
  f.set = [target, parse = std::move(parse)](std::string_view v) -> util::Result<void> {
    util::Result<T> parsed = parse(v);
    if (!parsed) return parsed.error();
    *target = std::move(*parsed);
    return {};
  };
}

}  // namespace corvane::config

#endif  // CORVANE_CONFIG_OPTIONS_H_
