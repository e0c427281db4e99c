// What one entry of the service logger carries: its level, message, time,
// caller location and fields. The line forms (line_forms.h) turn an Entry into
// a line; the Logger (logger.h) builds entries.
//
// Thread-safety: value types; const access may be concurrent.
#ifndef CORVANE_LOGGER_ENTRY_H_
#define CORVANE_LOGGER_ENTRY_H_

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.h"

namespace corvane::logger {

// Service logger levels, most severe first. A level is enabled when it is at
// least as severe as (numerically not above) the minimum level.
enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

using TimePoint = std::chrono::system_clock::time_point;

// The source file and line of a logging call. Its constructor's default
// arguments are evaluated where the logging call stands, so a defaulted
// `Location loc = {}` parameter names the caller, not the logger.
struct Location {
  constexpr Location(const char* callerFile = __builtin_FILE(), int callerLine = __builtin_LINE())
      : file(callerFile), line(callerLine) {}
  const char* file;
  int line;
};

// A field's value: text, a signed whole number, a boolean, a point in time, or
// an error (which the file line form leaves out).
using FieldValue = std::variant<std::string, int64_t, bool, TimePoint, util::Error>;

struct Field {
  Field(std::string_view name, std::string_view text) : key(name), value(std::string(text)) {}
  Field(std::string_view name, const char* text) : key(name), value(std::string(text)) {}
  Field(std::string_view name, const std::string& text) : key(name), value(text) {}
  template <std::signed_integral T>
  Field(std::string_view name, T number) : key(name), value(static_cast<int64_t>(number)) {}
  // A template so that pointers and unsigned numbers do not turn into booleans.
  template <std::same_as<bool> T>
  Field(std::string_view name, T flag) : key(name), value(flag) {}
  Field(std::string_view name, TimePoint time) : key(name), value(time) {}
  Field(std::string_view name, const util::Error& error) : key(name), value(error) {}

  std::string key;
  FieldValue value;
};

struct Entry {
  Level level;
  std::string_view message;
  TimePoint time;
  const Location* caller = nullptr;  // null when caller reporting is off
  std::span<const Field> fields;
};

}  // namespace corvane::logger

#endif  // CORVANE_LOGGER_ENTRY_H_
