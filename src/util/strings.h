// Small text helpers: white space, trimming, ASCII letter case.
//
// Two kinds of white space, kept apart because callers differ on purpose:
// ASCII white space (space, tab, line feed, vertical tab, form feed, carriage
// return) for kernel texts that are ASCII by construction, and Unicode white
// space (the White_Space property, util::IsSpace) for texts that may carry any
// character. TrimChars trims an exact set of bytes, for protocols that name
// their own (HTTP's space and tab). Bytes that are not valid UTF-8 are never
// white space and are kept. Letter case is changed and compared for the ASCII
// letters A-Z only; every other byte is left as it is. ReplaceBytes escapes
// text for a format that names its own few special bytes (HTML, JSON meant
// for an HTML page), from a table the caller gives.
//
// The trims return a view into their argument. Pure functions, thread-safe.
#ifndef CORVANE_UTIL_STRINGS_H_
#define CORVANE_UTIL_STRINGS_H_

#include <span>
#include <string>
#include <string_view>

namespace corvane::util {

// Space, tab, line feed, vertical tab, form feed or carriage return.
constexpr bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `s` without leading and trailing ASCII white space.
std::string_view TrimAsciiSpace(std::string_view s);

// `s` without leading and trailing Unicode white space. Only whole, valid
// characters are removed: an invalid or truncated sequence at an end stays.
std::string_view TrimUnicodeSpace(std::string_view s);

// `s` without the leading and trailing bytes that occur in `chars`.
std::string_view TrimChars(std::string_view s, std::string_view chars);

// `s` with A-Z turned into a-z.
std::string AsciiLower(std::string_view s);

// Whether `a` and `b` are equal once A-Z are turned into a-z in both.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// A byte and the text that stands for it.
struct ByteReplacement {
  char byte;
  std::string_view text;
};

// `s` with every byte that `table` lists replaced by its text (the first entry
// for a byte wins); every other byte is kept. Replacements are not rescanned.
std::string ReplaceBytes(std::string_view s, std::span<const ByteReplacement> table);

}  // namespace corvane::util

#endif  // CORVANE_UTIL_STRINGS_H_
