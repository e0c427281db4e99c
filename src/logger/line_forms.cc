#include "logger/line_forms.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "util/quote.h"
#include "util/utf8.h"

namespace corvane::logger {
namespace {

constexpr std::string_view kUpperLevelTexts[] = {"PANIC", "FATAL", "ERROR", "WARNING",
                                                 "INFO",  "DEBUG", "TRACE"};
constexpr std::string_view kLevelTexts[] = {"panic", "fatal", "error", "warning",
                                            "info",  "debug", "trace"};

bool KnownLevel(Level level) {
  const int n = static_cast<int>(level);
  return n >= 0 && n < static_cast<int>(std::size(kLevelTexts));
}

std::string_view UpperLevelText(Level level) {
  return KnownLevel(level) ? kUpperLevelTexts[static_cast<int>(level)] : "UNKNOWN";
}

int LevelColor(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return 31;
    case Level::kWarning:
      return 33;
    case Level::kDebug:
    case Level::kTrace:
      return 37;
    default:
      return 36;
  }
}

// ".5" for half a second; nothing for a whole second.
void AppendFraction(std::string* out, int nanosecond) {
  if (nanosecond == 0) return;
  std::string digits = fmt::format(".{:09}", nanosecond);
  digits.erase(digits.find_last_not_of('0') + 1);
  out->append(digits);
}

void AppendDateTime(std::string* out, const CivilTime& c, char separator) {
  fmt::format_to(std::back_inserter(*out), "{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.year, c.month,
                 c.day, separator, c.hour, c.minute, c.second);
  AppendFraction(out, c.nanosecond);
}

// "+0800" (long form) or "+08:00" (RFC 3339); seconds of an odd offset are cut.
void AppendOffset(std::string* out, int utcOffset, bool withColon) {
  const int minutes = std::abs(utcOffset) / 60;
  fmt::format_to(std::back_inserter(*out), "{}{:02}{}{:02}", utcOffset < 0 ? '-' : '+',
                 minutes / 60, withColon ? ":" : "", minutes % 60);
}

// The default textual form of a field value; an error shows its text.
std::string FieldText(const FieldValue& value, const TimeZone& zone) {
  struct Visitor {
    const TimeZone& zone;
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t n) const { return fmt::format("{}", n); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(TimePoint t) const { return FormatLongTime(t, zone); }
    std::string operator()(const util::Error& e) const { return e.Text(); }
  };
  return std::visit(Visitor{zone}, value);
}

// Letters, digits and -./@^_+ stay bare; anything else is quoted, so that a
// value can never run into the next pair or the next line.
bool BareTextValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
  });
}

void AppendTextValue(std::string* out, std::string_view s) {
  if (BareTextValue(s)) {
    out->append(s);
  } else {
    util::AppendQuoted(out, s);
  }
}

// Characters as the coloured variant counts them for its padding: one per
// UTF-8 sequence, one per byte that is not valid UTF-8.
size_t CharCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += util::DecodeRune(s.substr(i)).width) ++count;
  return count;
}

std::vector<const Field*> SortedFields(std::span<const Field> fields) {
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const Field& f : fields) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->key < b->key; });
  return sorted;
}

std::string PlainTextLine(const Entry& entry, const TimeZone& zone) {
  std::string line = "level=";
  line.append(LevelText(entry.level));
  if (!entry.message.empty()) {
    line.append(" msg=");
    AppendTextValue(&line, entry.message);
  }
  for (const Field* f : SortedFields(entry.fields)) {
    line.push_back(' ');
    line.append(f->key);
    line.push_back('=');
    AppendTextValue(&line, FieldText(f->value, zone));
  }
  line.push_back('\n');
  return line;
}

std::string ColoredTextLine(const Entry& entry, const TimeZone& zone) {
  const int color = LevelColor(entry.level);
  std::string_view message = entry.message;
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line =
      fmt::format("\x1b[{}m{}\x1b[0m ", color, UpperLevelText(entry.level).substr(0, 4));
  line.append(message);
  line.append(44 - std::min<size_t>(44, CharCount(message)), ' ');
  line.push_back(' ');
  for (const Field* f : SortedFields(entry.fields)) {
    fmt::format_to(std::back_inserter(line), " \x1b[{}m{}\x1b[0m=", color, f->key);
    AppendTextValue(&line, FieldText(f->value, zone));
  }
  line.push_back('\n');
  return line;
}

}  // namespace

std::string_view LevelText(Level level) {
  return KnownLevel(level) ? kLevelTexts[static_cast<int>(level)] : "unknown";
}

std::string FormatRfc3339(TimePoint t, const TimeZone& zone) {
  const CivilTime c = zone.ToCivil(t);
  std::string out;
  out.reserve(35);
  AppendDateTime(&out, c, 'T');
  if (c.utcOffset == 0) {
    out.push_back('Z');
  } else {
    AppendOffset(&out, c.utcOffset, true);
  }
  return out;
}

std::string FormatLongTime(TimePoint t, const TimeZone& zone) {
  const CivilTime c = zone.ToCivil(t);
  std::string out;
  AppendDateTime(&out, c, ' ');
  out.push_back(' ');
  AppendOffset(&out, c.utcOffset, false);
  out.push_back(' ');
  if (c.zoneAbbrev.empty()) {
    AppendOffset(&out, c.utcOffset, false);  // a zone without a name shows its offset
  } else {
    out.append(c.zoneAbbrev);
  }
  return out;
}

// The line is assembled piece by piece in the order of the template
// "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n" rather
// than by replacing placeholders, so that placeholder words inside a caller
// path or a field value are never expanded.
std::string FormatFileLine(const Entry& entry, const TimeZone& zone) {
  std::string line;
  line.reserve(64 + entry.message.size() + entry.fields.size() * 24);
  line.push_back('[');
  line.append(UpperLevelText(entry.level));
  line.append("] ");
  line.append(FormatRfc3339(entry.time, zone));
  line.append("  ");
  if (entry.caller != nullptr) {
    fmt::format_to(std::back_inserter(line), "[{}:{}]", entry.caller->file, entry.caller->line);
  }
  line.append(": ");
  for (const Field& f : entry.fields) {
    if (std::holds_alternative<util::Error>(f.value)) continue;
    line.append(f.key);
    line.push_back('=');
    line.append(FieldText(f.value, zone));
    line.push_back(' ');
  }
  line.push_back(' ');
  line.append(entry.message);
  line.push_back('\n');
  return line;
}

std::string FormatTextLine(const Entry& entry, bool colored, const TimeZone& zone) {
  return colored ? ColoredTextLine(entry, zone) : PlainTextLine(entry, zone);
}

}  // namespace corvane::logger
