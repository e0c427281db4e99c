// quote(): a text in double quotes with backslash escapes, the form of "%q".
//
// Printable characters stay as they are (non-ASCII ones included); `"` and `\`
// are preceded by a backslash; bell, backspace, form feed, line feed, carriage
// return, tab and vertical tab become \a \b \f \n \r \t \v; other characters
// below U+0080 and bytes that are not valid UTF-8 become \xNN; other
// non-printable characters become \uNNNN or \UNNNNNNNN. Hex digits are lower-case.
// Pure functions, thread-safe.
#ifndef CORVANE_UTIL_QUOTE_H_
#define CORVANE_UTIL_QUOTE_H_

#include <span>
#include <string>
#include <string_view>

namespace corvane::util {

std::string Quote(std::string_view s);

// Appends quote(s) to *out.
void AppendQuoted(std::string* out, std::string_view s);

// A list of texts as "%q" prints it: ["a" "b" ""].
std::string Quote(std::span<const std::string_view> list);

}  // namespace corvane::util

#endif  // CORVANE_UTIL_QUOTE_H_
