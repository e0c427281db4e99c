// Error: a failure as the user reads it, plus the system error at its root.
//
// The text is exactly what reaches a log line or an answer. Wrapping builds a new
// text around an inner error (the design's "%w") and keeps the inner error's root
// cause, so "is this ENOENT, however deeply wrapped" is one comparison.
//
// Thread-safety: an Error is a value; const methods may be called concurrently.
#ifndef CORVANE_UTIL_ERROR_H_
#define CORVANE_UTIL_ERROR_H_

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace corvane::util {

class Error {
 public:
  // An error with the given text and, optionally, the system error at its root.
  explicit Error(std::string text, std::error_code cause = {})
      : text_(std::move(text)), cause_(cause) {}

  const std::string& Text() const { return text_; }

  // The root system error; empty (value 0) when the failure has none.
  std::error_code Cause() const { return cause_; }

  // True when the root cause is the given system error.
  bool Is(std::errc code) const { return cause_ == code; }

 private:
  std::string text_;
  std::error_code cause_;
};

// The system's description of errno value `errnum`, with a lower-case first
// letter as in "no such file or directory".
std::string SystemErrorText(int errnum);

// An error whose text is SystemErrorText(errnum) and whose cause is errnum.
Error SystemError(int errnum);

// An error "<prefix>: <description>" whose cause is errnum, e.g. "socket: ...".
Error SystemError(int errnum, std::string_view prefix);

// An error with text fmt::format(f, args...) that keeps the cause of `inner`.
// The inner error is normally one of the arguments, printed as its text.
template <typename... Args>
Error Wrap(const Error& inner, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), inner.Cause());
}

// The two kinds that callers ask about most.
inline bool IsNotExist(const Error& e) { return e.Is(std::errc::no_such_file_or_directory); }
inline bool IsPermission(const Error& e) {
  return e.Is(std::errc::permission_denied) || e.Is(std::errc::operation_not_permitted);
}

}  // namespace corvane::util

// An Error prints as its text.
template <>
struct fmt::formatter<corvane::util::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const corvane::util::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

#endif  // CORVANE_UTIL_ERROR_H_
