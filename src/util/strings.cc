#include "util/strings.h"

#include <algorithm>
#include <cstddef>

#include "util/utf8.h"

namespace corvane::util {
namespace {

constexpr char AsciiLowerChar(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The last character of `s` (that is not part of a longer valid sequence) and its
// width; {kRuneError, 1} when the end is not a valid character.
DecodedRune DecodeLastRune(std::string_view s) {
  // A UTF-8 character has at most four bytes, so the search for its first byte goes back no
  // further.
  const size_t maxBack = std::min<size_t>(4, s.size());
  for (size_t back = 1; back <= maxBack; ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) != 0x80) {
      const DecodedRune r = DecodeRune(s.substr(s.size() - back));
      // The character must end exactly at the end of s. For E2 80 83 the first byte is found at
      // back 3 and the width is 3; for "A" followed by a stray 80, back is 2 but the width is 1,
      // so the end is invalid.
      if (r.width == back) return r;
      break;
    }
  }
  return {kRuneError, 1};
}

}  // namespace

std::string_view TrimAsciiSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  // ASCII bytes, the common case, are decided without decoding.
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (!IsAsciiSpace(static_cast<char>(c))) break;
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune r = DecodeRune(s);
    // The byte is not ASCII here, so a width below 2 means an invalid sequence, which stops the
    // trim.
    if (r.width < 2 || !IsSpace(r.rune)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (!IsAsciiSpace(static_cast<char>(c))) break;
      s.remove_suffix(1);
      continue;
    }
    const DecodedRune r = DecodeLastRune(s);
    if (r.width < 2 || !IsSpace(r.rune)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  const size_t begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  // A kept byte exists at begin, so the second search cannot fail.
  return s.substr(begin, s.find_last_not_of(chars) - begin + 1);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLowerChar(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLowerChar(x) == AsciiLowerChar(y);
         });
}

std::string ReplaceBytes(std::string_view s, std::span<const ByteReplacement> table) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto hit = std::find_if(table.begin(), table.end(),
                                  [c](const ByteReplacement& r) { return r.byte == c; });
    if (hit == table.end()) {
      out.push_back(c);
    } else {
      out.append(hit->text);
    }
  }
  return out;
}

}  // namespace corvane::util
