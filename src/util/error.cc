#include "util/error.h"

#include <cctype>
#include <cstring>

namespace corvane::util {

std::string SystemErrorText(int errnum) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error SystemError(int errnum) {
  return Error(SystemErrorText(errnum), std::error_code(errnum, std::system_category()));
}

Error SystemError(int errnum, std::string_view prefix) {
  return Error(fmt::format("{}: {}", prefix, SystemErrorText(errnum)),
               std::error_code(errnum, std::system_category()));
}

}  // namespace corvane::util
