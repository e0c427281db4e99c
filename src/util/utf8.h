// UTF-8 decoding and the character classes that quoting and validation need.
//
// Decoding follows the standard: overlong forms, surrogates and code points
// above U+10FFFF are invalid. All functions are pure and thread-safe.
#ifndef CORVANE_UTIL_UTF8_H_
#define CORVANE_UTIL_UTF8_H_

#include <cstddef>
#include <string_view>

namespace corvane::util {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid or truncated sequence
  size_t width;   // bytes consumed: 1 for an invalid byte, 0 only for empty input
};

// Decodes the first character of `s`. An invalid sequence yields
// {kRuneError, 1} so that the caller can step over the bad byte.
DecodedRune DecodeRune(std::string_view s);

// True when `s` is entirely valid UTF-8.
bool ValidUtf8(std::string_view s);

// Printable characters: letters, marks, numbers, punctuation, symbols and the
// ASCII space. Every other white space and every control or format character,
// unassigned code point and surrogate is not printable.
bool IsPrint(char32_t r);

// Unicode white space (the White_Space property).
bool IsSpace(char32_t r);

// The longest prefix of `s` that does not end inside a multi-byte sequence: a
// trailing incomplete (truncated) character is dropped, nothing else changes.
std::string_view TrimIncompleteRune(std::string_view s);

}  // namespace corvane::util

#endif  // CORVANE_UTIL_UTF8_H_
