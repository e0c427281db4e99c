/*
 * Escapes a text in one pass, appending to the caller's string. ASCII bytes are settled by a
 * switch and a range test without decoding; other bytes go through DecodeRune, whose width says
 * how far to advance. Both Quote overloads build on AppendQuoted, so single texts and list
 * elements are escaped alike.
 */
#include "util/quote.h"

#include "util/utf8.h"

namespace corvane::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, keeping leading zeros: 0x1b with 2 digits shifts
// by 4, then 0, and gives "1b".
void AppendHex(std::string* out, char32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out->push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
        case '\\':
          out->push_back('\\');
          out->push_back(static_cast<char>(c));
          continue;
        case '\a':
          out->append("\\a");
          continue;
        case '\b':
          out->append("\\b");
          continue;
        case '\f':
          out->append("\\f");
          continue;
        case '\n':
          out->append("\\n");
          continue;
        case '\r':
          out->append("\\r");
          continue;
        case '\t':
          out->append("\\t");
          continue;
        case '\v':
          out->append("\\v");
          continue;
        default:
          break;
      }
      if (c >= 0x20 && c < 0x7F) {
        out->push_back(static_cast<char>(c));
      } else {
        out->append("\\x");
        AppendHex(out, c, 2);
      }
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // The width tells a bad byte from a real U+FFFD in the text, which takes three bytes and goes
    // on to the tests below. Only the one bad byte is escaped, and decoding resumes at the next.
    if (d.rune == kRuneError && d.width == 1) {
      out->append("\\x");
      AppendHex(out, c, 2);
    } else if (IsPrint(d.rune)) {
      out->append(s.substr(i, d.width));
    } else if (d.rune < 0x10000) {
      out->append("\\u");
      AppendHex(out, d.rune, 4);
    } else {
      out->append("\\U");
      AppendHex(out, d.rune, 8);
    }
    i += d.width;
  }
  out->push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(&out, s);
  return out;
}

std::string Quote(std::span<const std::string_view> list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendQuoted(&out, list[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace corvane::util
