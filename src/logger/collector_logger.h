// The collector logger: the structured logger that every collector reports to.
//
// A record is a level, a message and key/value attributes in the order given.
// Records below the minimum level (info for the process-wide logger, fixed for
// the life of the process) are dropped before anything is formatted. A record
// becomes one line of the collector line form:
//   2025/03/04 10:15:30 ERROR couldn't get netstats error="netlink receive: ..."
// The process-wide logger writes each whole line to standard error in a single
// write under its own lock. Thread-safe.
#ifndef CORVANE_LOGGER_COLLECTOR_LOGGER_H_
#define CORVANE_LOGGER_COLLECTOR_LOGGER_H_

#include <concepts>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace corvane::logger {

enum class CollectorLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// One attribute: a key and a value that is text (an error counts as its text),
// a number or a boolean.
class Attr {
 public:
  Attr(std::string_view key, std::string_view text) : key_(key), value_(text) {}
  Attr(std::string_view key, const char* text) : key_(key), value_(text) {}
  Attr(std::string_view key, const std::string& text) : key_(key), value_(text) {}
  Attr(std::string_view key, const util::Error& error) : key_(key), value_(error.Text()) {}
  template <Integer T>
  Attr(std::string_view key, T number)
      : key_(key), value_(std::to_string(number)), isNumber_(true) {}
  template <std::same_as<bool> T>
  Attr(std::string_view key, T flag) : key_(key), value_(flag ? "true" : "false") {}

  std::string_view Key() const { return key_; }
  std::string_view value() const { return value_; }
  bool IsNumber() const { return isNumber_; }

 private:
  std::string_view key_;
  std::string value_;
  bool isNumber_ = false;
};

// The record part of a collector line, without the date and time in front and
// without the line end: "ERROR msg key=value key2=\"quoted value\"".
std::string FormatCollectorRecord(CollectorLevel level, std::string_view msg,
                                  std::span<const Attr> attrs);

// "2025/03/04 10:15:30 " for the given time in the process's local time zone.
std::string FormatCollectorDate(std::time_t t);

class CollectorLogger {
 public:
  // Receives each record (FormatCollectorRecord) that passes the level test.
  using RecordWriter = std::function<void(std::string_view record)>;

  // Writes to `writer`, dropping records below `minLevel`.
  CollectorLogger(RecordWriter writer, CollectorLevel minLevel);

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(CollectorLevel::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(CollectorLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(CollectorLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(CollectorLevel::kError, msg, attrs);
  }
  void Log(CollectorLevel level, std::string_view msg, std::span<const Attr> attrs) const;

 private:
  // Fixed after construction.
  RecordWriter writer_;
  CollectorLevel minLevel_;
};

// The process-wide collector logger: minimum level info, lines to standard error
// with the local date and time in front.
CollectorLogger& DefaultCollectorLogger();

}  // namespace corvane::logger

#endif  // CORVANE_LOGGER_COLLECTOR_LOGGER_H_
