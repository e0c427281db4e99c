/*
 * Turns the words of a command line into typed values written through the pointers given at
 * declaration. Each declaring method adds a Flag whose `set` closure joins a value parser to its
 * target, so parsing itself needs no knowledge of types. Parse first puts every target in its
 * starting state, then hands each word to ParseLong or ParseShort, which find the Flag and pass
 * the text through Assign to `set`. Failures travel back as results and the first one ends the
 * parse. Usage and ManPage render the same list of flags, so options must be declared before any
 * of the three is called.
 */
#include "config/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "util/numbers.h"
#include "util/quote.h"
#include "util/strings.h"

namespace corvane::config {
namespace {

// One more than the largest int64_t: the size of the most negative duration, so sums are kept
// unsigned up to this value and the sign is settled last.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The leading decimal digits of `s` as a number, consumed from `s`; fails when
// the number exceeds 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checked before multiplying, so x * 10 + 9 stays within uint64_t. At x = 922337203685477580 a
    // digit 8 gives exactly 2^63 and passes, while a 9 is caught by the check below.
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// The leading digits of a fraction: the value of the digits that fit and
// 10^(their number). Digits beyond what fits are consumed and ignored.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Keeps looping after overflow so that the surplus digits are still consumed; left in `s`,
    // they would stand where ParseDuration expects the unit.
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    // Grows only with digits that were kept, so x / scale remains the fraction: "25" gives x = 25
    // and scale = 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Returns 0 for an unknown unit, which the caller must rule out before dividing by the result.
// Microseconds may be written with the micro sign or the Greek letter mu, which look alike but are
// different characters.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

// A decimal number as the command line takes it: sign, digits with an
// optional fraction, optional exponent. No "inf", "nan" or hexadecimal.
bool IsDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  // Digits on either side of the point suffice, so "5." and ".5" pass while "." and "+" do not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++expDigits;
    // An exponent mark must be followed by a digit: "1e" and "1e+" are refused.
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

// Takes just these spellings; mixed case such as "tRUE", words such as "yes" and the empty string
// are errors.
util::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return util::Error(fmt::format("invalid boolean value {}", util::Quote(s)));
}

// Stores what `parse` makes of a value in *target, or returns its failure.
template <typename T, typename Parse>
std::function<util::Result<void>(std::string_view)> Setter(T* target, Parse parse) {
  // The closure keeps the bare pointer, so the target must outlive every Parse of the FlagSet. A
  // value that fails to parse leaves the target as it was.
  return [target, parse](std::string_view v) -> util::Result<void> {
    util::Result<T> parsed = parse(v);
    if (!parsed) return parsed.error();
    *target = std::move(*parsed);
    return {};
  };
}

}  // namespace

util::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  const auto invalid = [&] {
    return util::Error(fmt::format("invalid duration {}", util::Quote(orig)));
  };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" also need no unit. "00" does not match and
  // fails below for its missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  // Each round consumes one number and its unit and adds it to the total: "1m30s" adds
  // 60'000'000'000 and then 30'000'000'000 nanoseconds.
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    const size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return invalid();
    const bool pre = s.size() != before;
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t beforeFraction = s.size();
      LeadingFraction(s, f, scale);
      post = s.size() != beforeFraction;
    }
    // A number needs digits before or after the point: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // The unit is everything up to the next digit or point, which is how "1h30m" splits without a
    // separator. A space becomes part of the unit, so "1 h" fails as an unknown unit.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) {
      return util::Error(fmt::format("missing unit in duration {}", util::Quote(orig)));
    }
    const std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(unitText);
    if (unit == 0) {
      return util::Error(
          fmt::format("unknown unit {} in duration {}", util::Quote(unitText), util::Quote(orig)));
    }
    // Dividing the bound instead of multiplying first keeps the product below from wrapping
    // around.
    if (v > kTwo63 / unit) return invalid();
    v *= unit;
    // For "1.5h", v is 3'600'000'000'000 by now, f is 5 and scale is 10, which adds
    // 1'800'000'000'000. The cast drops any part of a nanosecond.
    if (f > 0) {
      // The fraction's share, computed in double as it cannot overflow there.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return invalid();
    }
    total += v;
    if (total > kTwo63) return invalid();
  }
  // Negated while unsigned, so that a total of exactly 2^63 becomes the smallest int64_t; negating
  // it as a signed number would overflow. A positive total must stay one below that, hence the
  // check after this line.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kTwo63 - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

util::Result<int64_t> ParseNumber(std::string_view s) {
  if (!IsDecimal(s)) return util::Error(fmt::format("invalid number {}", util::Quote(s)));
  const auto outOfRange = [&] {
    return util::Error(fmt::format("number {} out of range", util::Quote(s)));
  };
  // A double holds whole numbers exactly only up to 2^53, so 9007199254740993 would come out as
  // 9007199254740992. Reading s[0] below is valid because IsDecimal refuses empty text; the plus
  // sign is dropped because std::from_chars does not accept one.
  if (s.find_first_of(".eE") == std::string_view::npos) {
    // A whole number exactly, without passing through a double.
    const std::string_view digits = s[0] == '+' ? s.substr(1) : s;
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc::result_out_of_range) return outOfRange();
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return util::Error(fmt::format("invalid number {}", util::Quote(s)));
    }
    return v;
  }
  const util::Result<double> d = util::ParseDouble(s);
  if (!d) return outOfRange();  // the syntax is checked above; only the range is left
  const util::Result<int64_t> v = util::DoubleToInt64(*d);
  if (!v) return outOfRange();
  return *v;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {
  // The parser's own options write to members of this object, so the stored pointers are tied to
  // its address; a copy would write into the original.
  Switch("help", 'h', "Show context-sensitive help (also try --help-long and --help-man).", &help_);
  Switch("help-long", 0, "Generate long help.", &helpLong_);
  // Applies to the option declared just above, so it must come before the next declaration.
  flags_.back().hidden = true;
  Switch("help-man", 0, "Generate a man page.", &helpMan_);
  flags_.back().hidden = true;
}

// The returned reference points into a vector and is good only until the next Add. Declaring
// methods finish filling in the Flag before another is added.
FlagSet::Flag& FlagSet::Add(std::string name, char shortName, std::string help,
                            std::string defaultValue) {
  Flag& f = flags_.emplace_back();
  f.name = std::move(name);
  f.shortName = shortName;
  f.help = std::move(help);
  f.defaultValue = std::move(defaultValue);
  return f;
}

void FlagSet::Switch(std::string name, char shortName, std::string help, bool* target) {
  Flag& f = Add(std::move(name), shortName, std::move(help), "false");
  f.kind = Kind::kSwitch;
  f.set = Setter(target, ParseBool);
}

void FlagSet::Text(std::string name, char shortName, std::string help, std::string defaultValue,
                   std::string* target) {
  Flag& f = Add(std::move(name), shortName, std::move(help), std::move(defaultValue));
  f.quoteDefault = true;
  f.placeholder = f.name;
  // Derives the placeholder from the name: "log-path" becomes "LOG_PATH". FlagColumn shows it only
  // when the default is empty.
  std::transform(f.placeholder.begin(), f.placeholder.end(), f.placeholder.begin(), [](char c) {
    return c == '-' ? '_' : (c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  });
  f.set = Setter(target,
                 [](std::string_view v) -> util::Result<std::string> { return std::string(v); });
}

void FlagSet::TestOnlyText(std::string name, std::string defaultValue, std::string* target) {
  Text(std::move(name), 0, "", std::move(defaultValue), target);
  flags_.back().hidden = true;
  flags_.back().testOnly = true;
}

void FlagSet::Duration(std::string name, char shortName, std::string help, std::string defaultValue,
                       std::chrono::nanoseconds* target) {
  Flag& f = Add(std::move(name), shortName, std::move(help), std::move(defaultValue));
  f.placeholder = "DURATION";
  f.set = Setter(target, ParseDuration);
}

void FlagSet::Number(std::string name, char shortName, std::string help, std::string defaultValue,
                     int64_t* target) {
  Flag& f = Add(std::move(name), shortName, std::move(help), std::move(defaultValue));
  f.placeholder = "NUMBER";
  f.set = Setter(target, ParseNumber);
}

void FlagSet::Switch(std::string name, char shortName, std::string help,
                     std::optional<bool>* target) {
  Flag& f = Add(std::move(name), shortName, std::move(help), "false");
  f.kind = Kind::kSwitch;
  // With `clear` set, Parse empties the target instead of applying the "false" given to Add, so
  // the caller can tell an absent switch from --no-name.
  f.clear = [target] { target->reset(); };
  f.set = Setter(target, [](std::string_view v) -> util::Result<std::optional<bool>> {
    util::Result<bool> b = ParseBool(v);
    if (!b) return b.error();
    return std::optional<bool>(*b);
  });
}

FlagSet::Flag* FlagSet::FindLong(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Flag* FlagSet::FindShort(char name) {
  for (Flag& f : flags_) {
    // The test for 0 keeps options without a short name from matching a zero byte in a word.
    if (f.shortName != 0 && f.shortName == name) return &f;
  }
  return nullptr;
}

util::Result<void> FlagSet::Assign(Flag& flag, std::string_view value) {
  // `seen` covers one Parse only, as Parse resets it. Both --name and --no-name of a switch arrive
  // here with the same Flag, so giving both counts as a repeat.
  if (flag.seen && !flag.repeatable) {
    return util::Error(fmt::format("flag '{}' cannot be repeated", flag.name));
  }
  flag.seen = true;
  return flag.set(value);
}

util::Result<void> FlagSet::ParseLong(std::string_view word, std::span<const std::string> args,
                                      size_t& next) {
  std::string_view name = word.substr(2);
  std::string_view value;
  const size_t eq = name.find('=');
  // Kept apart from the value so that "--name=" passes an empty text, whereas "--name" alone takes
  // the next word.
  const bool joined = eq != std::string_view::npos;
  if (joined) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  const std::string typed = fmt::format("--{}", name);
  Flag* flag = FindLong(name);
  // Tried only when no option has the full name, so an option really called "no-..." wins. Options
  // that take a value cannot be negated and fall through to the unknown-flag error.
  if (flag == nullptr && name.starts_with("no-")) {
    Flag* negated = FindLong(name.substr(3));
    if (negated != nullptr && negated->kind == Kind::kSwitch) {
      if (joined) return util::Error(fmt::format("flag '{}' cannot take a value", typed));
      return Assign(*negated, "false");
    }
  }
  if (flag == nullptr) return util::Error(fmt::format("unknown long flag '{}'", typed));
  // A switch never takes the next word; a value must be joined, as in --name=false.
  if (flag->kind == Kind::kSwitch) return Assign(*flag, joined ? value : "true");
  if (!joined) {
    if (next >= args.size()) {
      return util::Error(fmt::format("expected argument for flag '{}'", typed));
    }
    // The next word is taken whatever it looks like, so a value may begin with a hyphen, and even
    // "--" is used as one. Advancing `next` keeps Parse from reading it again as an option.
    value = args[next++];
  }
  return Assign(*flag, value);
}

util::Result<void> FlagSet::ParseShort(std::string_view word, std::span<const std::string> args,
                                       size_t& next) {
  // Walks the grouped letters until one takes a value, which ends the word. In "-hc path", h is
  // set and c finds nothing after it, so it takes "path"; in "-n=5" the value is "=5", as an
  // equals sign has no meaning here.
  for (size_t i = 1; i < word.size(); ++i) {
    const char c = word[i];
    Flag* flag = FindShort(c);
    if (flag == nullptr) {
      return util::Error(fmt::format("unknown short flag '-{}'", std::string_view(&c, 1)));
    }
    if (flag->kind == Kind::kSwitch) {
      if (auto r = Assign(*flag, "true"); !r) return r;
      continue;
    }
    // The rest of the word is the value, else the next word.
    std::string_view value = word.substr(i + 1);
    if (value.empty()) {
      if (next >= args.size()) {
        return util::Error(
            fmt::format("expected argument for flag '-{}'", std::string_view(&c, 1)));
      }
      value = args[next++];
    }
    return Assign(*flag, value);
  }
  return {};
}

ParseOutcome FlagSet::Parse(std::span<const std::string> args) {
  ParseOutcome out;
  const auto fail = [&](const util::Error& e) {
    out.proceed = false;
    out.status = 1;
    out.stderrText = fmt::format("{}: error: {}, try --help\n", program_, e.Text());
    return out;
  };
  // Defaults pass through the same `set` as typed values, so a malformed default makes every Parse
  // fail. Resetting `seen` and the targets here also lets one FlagSet parse again without traces
  // of the last call.
  for (Flag& f : flags_) {
    f.seen = false;
    if (f.clear) {
      f.clear();
    } else if (auto r = f.set(f.defaultValue); !r) {
      return fail(r.error());
    }
  }
  size_t next = 0;
  bool optionsEnded = false;
  while (next < args.size()) {
    const std::string_view word = args[next++];
    util::Result<void> r;
    if (!optionsEnded && word == "--") {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && word.starts_with("--")) {
      // A lone "-" and an empty word are not options and end in the error branch.
      r = ParseLong(word, args, next);
    } else if (!optionsEnded && word.size() > 1 && word[0] == '-') {
      r = ParseShort(word, args, next);
    } else {
      r = util::Error(fmt::format("unexpected {}", word));
    }
    if (!r) return fail(r.error());
  }
  // Looked at only after all words are parsed, so an error anywhere wins over a help request. The
  // manual page wins over the listing, and the status stays 0 for both.
  if (helpMan_) {
    out.proceed = false;
    out.stdoutText = ManPage();
  } else if (help_ || helpLong_) {
    out.proceed = false;
    out.stderrText = Usage();
  }
  return out;
}

std::string FlagSet::FlagColumn(const Flag& f) const {
  // Four spaces stand in for "-x, ", so long names line up whether or not there is a short one.
  std::string col = f.shortName != 0 ? fmt::format("-{}, ", f.shortName) : "    ";
  col += "--" + f.name;
  if (f.kind == Kind::kValue) {
    // A value option shows its default in place of the placeholder; switches show neither.
    if (f.defaultValue.empty()) {
      col += "=" + f.placeholder;
    } else {
      col += "=" + (f.quoteDefault ? util::Quote(f.defaultValue) : f.defaultValue);
    }
  }
  if (f.repeatable) col += " ...";
  return col;
}

void FlagSet::Repeated(std::string name, std::string help, std::string placeholder,
                       std::optional<std::vector<std::string>>* target,
                       std::function<util::Result<std::string>(std::string_view)> parse) {
  Flag& f = Add(std::move(name), 0, std::move(help), "");
  f.placeholder = std::move(placeholder);
  f.repeatable = true;
  f.clear = [target] { target->reset(); };
  f.set = [target, parse = std::move(parse)](std::string_view v) -> util::Result<void> {
    // Parsed before the list is created, so a refused value does not turn an empty target into an
    // empty list.
    util::Result<std::string> parsed = parse(v);
    if (!parsed) return parsed.error();
    if (!*target) target->emplace();
    (*target)->push_back(std::move(*parsed));
    return {};
  };
}

std::string FlagSet::Usage() const {
  // Help texts start in one column; an option too wide for it puts its help
  // on the next line.
  constexpr size_t kMaxColumn = 30;
  size_t width = 0;
  for (const Flag& f : flags_) {
    if (!f.hidden) width = std::max(width, FlagColumn(f).size());
  }
  // The 4 is the indent of two and a gap of at least two before the help. With a widest option of
  // 16 characters the help starts at column 20.
  const size_t column = std::min(width + 4, kMaxColumn);
  std::string out = fmt::format("usage: {} [<flags>]\n\nFlags:\n", program_);
  for (const Flag& f : flags_) {
    if (f.hidden) continue;
    std::string line = "  " + FlagColumn(f);
    // At the cap of 30, an option of 26 characters still fits (2 + 26 + 2); one of 27 gets its own
    // line, and the cleared line is then padded so that its help still starts in the column.
    if (line.size() + 2 > column) {
      out += line + "\n";
      line.clear();
    }
    line.resize(column, ' ');
    out += line + f.help + "\n";
  }
  return out;
}

std::string FlagSet::ManPage() const {
  const std::string name = RoffEscape(program_);
  std::string out = fmt::format(".TH {} 1\n.SH NAME\n{}", name, name);
  if (!manPage_.summary.empty()) out += " \\- " + RoffEscape(manPage_.summary);
  out += fmt::format("\n.SH SYNOPSIS\n.B {}\n[\\fIflags\\fR]\n", name);
  // The description goes in unescaped, as do the section bodies below, because they are already
  // roff text; escaping would print their requests literally.
  if (!manPage_.description.empty()) out += ".SH DESCRIPTION\n" + manPage_.description + "\n";
  out += ".SH OPTIONS\n";
  for (const Flag& f : flags_) {
    // Tests testOnly rather than hidden, so --help-long and --help-man are documented here though
    // the listing omits them.
    if (f.testOnly) continue;
    std::string column = FlagColumn(f);
    // Removes the alignment spaces that FlagColumn puts before options without a short name.
    column.erase(0, column.find_first_not_of(' '));
    out += fmt::format(".TP\n\\fB{}\\fR\n{}\n", RoffEscape(column), RoffEscape(f.help));
  }
  for (const auto& [title, body] : manPage_.sections) {
    out += fmt::format(".SH \"{}\"\n{}\n", title, body);
  }
  return out;
}

std::string RoffEscape(std::string_view s) {
  static constexpr util::ByteReplacement kRoff[] = {{'\\', "\\e"}, {'-', "\\-"}};
  std::string out = util::ReplaceBytes(s, kRoff);
  // Inserted after the replacement, which would otherwise turn the backslash of "\&" into "\e".
  // The text ".x" becomes "\&.x", where "\&" prints nothing but keeps the dot from starting the
  // line.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace corvane::config
