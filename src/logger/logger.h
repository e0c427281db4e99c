// The service logger: the levelled logger of the entry point, the server, the
// configuration loader and the HTTP handlers.
//
// Until logging is set up it writes to standard error in the start-up text form
// (level=info msg="..."), with no time stamp and no caller location; after
// Init with a writer (the rotating log file) it writes the file line form, with
// the file and line of each logging call. Its levels are panic to trace; an
// entry below the minimum level is dropped before its message is formatted.
//
//   logger::Infof("{} version: {}\n", name, version);
//   logger::Error({"Failed to unpack config: ", err});
//   logger::WithFields({{"method", m}, {"path", p}, {"error", err}}).Error("...");
//
// A sink failure writes "Failed to write to log, <error>" on standard error and
// loses that line; logging never throws. (The rotating log file deals with its
// own faults once its file has been open: see file_rotator.h.) ReopenLogFile
// opens the log file by its path again, for logrotate's postrotate (SIGHUP).
//
// Thread-safety: every operation may be called from any thread. The minimum
// level is read atomically; formatting and writing one line, and changing the
// sink, form or caller reporting, happen under one lock, so lines never
// interleave and the sink receives one Write at a time.
#ifndef CORVANE_LOGGER_LOGGER_H_
#define CORVANE_LOGGER_LOGGER_H_

#include <fmt/format.h>

#include <atomic>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "logger/entry.h"
#include "logger/time_zone.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/result.h"

namespace corvane::logger {

// A byte sink that receives whole log lines.
class Writer {
 public:
  virtual ~Writer() = default;

  // Writes all of `bytes`, returning their number, or reports why it could not.
  virtual util::Result<size_t> Write(std::string_view bytes) = 0;

  // Whether the sink is an interactive terminal; the start-up text form is then
  // coloured.
  virtual bool IsTerminal() const { return false; }

  // Opens the sink by its name again, when someone moved or removed what it
  // writes to; a sink without a name has nothing to do. The sink reports its
  // own failure (the logger does not), and returns it for its caller.
  virtual util::Result<void> Reopen() { return {}; }
};

// The standard-error line that reports a failure of the log's sink:
// "Failed to write to log, <what>\n".
std::string FailedWriteReport(std::string_view what);

template <typename S>
concept FormatText = std::is_convertible_v<const S&, std::string_view>;

template <typename T>
concept Number = (std::integral<T> || std::floating_point<T>)&&!std::same_as<T, bool>;

// A {fmt} format string checked at compile time, together with the location of
// the logging call that it was written in.
template <typename... Args>
class FormatString {
 public:
  template <FormatText S>
  FMT_CONSTEVAL FormatString(const S& format, Location location = {})
      : format_(format), location_(location) {}

  fmt::format_string<Args...> format() const { return format_; }
  const Location& Caller() const { return location_; }

 private:
  fmt::format_string<Args...> format_;
  Location location_;
};

// One value of a joined message: text, an error (shown as its text), a
// boolean or a number.
class Value {
 public:
  Value(std::string_view text) : text_(text), isText_(true) {}
  Value(const char* text) : text_(text), isText_(true) {}
  Value(const std::string& text) : text_(text), isText_(true) {}
  Value(const util::Error& error) : text_(error.Text()) {}
  template <std::same_as<bool> T>
  Value(T flag) : text_(flag ? "true" : "false") {}
  template <Number T>
  Value(T number) : text_(fmt::format("{}", number)) {}

  std::string_view Text() const { return text_; }
  bool IsText() const { return isText_; }

 private:
  std::string text_;
  bool isText_ = false;
};

// The values' texts run together, with a blank between two adjacent values only
// when neither is text: {"Failed to unpack config: ", err} has no added blank.
std::string JoinValues(std::initializer_list<Value> values);

class Logger;

// Logs entries that carry fields, from Logger::WithFields.
class FieldLogger {
 public:
  void Error(std::string_view message, Location location = {}) const {
    Log(Level::kError, message, location);
  }
  void Warning(std::string_view message, Location location = {}) const {
    Log(Level::kWarning, message, location);
  }
  void Info(std::string_view message, Location location = {}) const {
    Log(Level::kInfo, message, location);
  }
  void Debug(std::string_view message, Location location = {}) const {
    Log(Level::kDebug, message, location);
  }
  void Log(Level level, std::string_view message, Location location = {}) const;

 private:
  friend class Logger;
  FieldLogger(Logger* logger, std::vector<Field> fields)
      : logger_(logger), fields_(std::move(fields)) {}

  Logger* logger_;
  std::vector<Field> fields_;
};

// What a Logger writes to and how it reads the time; tests supply their own.
struct LoggerOptions {
  std::unique_ptr<Writer> stderrWriter;  // null: file descriptor 2
  std::unique_ptr<Writer> stdoutWriter;  // null: standard output (LogOutput)
  std::function<TimePoint()> clock;      // empty: the system clock
  TimeZone zone = TimeZone::Local();
};

class Logger {
 public:
  // Writes to standard error in the plain or coloured start-up text form,
  // minimum level info, no caller location: the state that InitDefaultLog sets.
  Logger();
  explicit Logger(LoggerOptions options);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level level) const {
    return static_cast<int>(level) <= minLevel_.load(std::memory_order_relaxed);
  }
  Level MinLevel() const { return static_cast<Level>(minLevel_.load(std::memory_order_relaxed)); }

  // Minimum level info, start-up text form without time stamp; the sink and
  // caller reporting stay as they are.
  void InitDefaultLog();

  // With a writer: caller reporting on, file line form, the writer becomes the
  // sink. With none, those stay as they are. Then the minimum level from
  // `level` in any letter case: "debug", "info" or "warn"; any other text sets
  // warning and logs two warning lines that say so.
  void Init(std::unique_ptr<Writer> writer, std::string_view level);

  // As Init with a writer, with the logger's own standard error as the sink:
  // the file line form without a file.
  void InitStandardError(std::string_view level);

  // Reopens the sink (Writer::Reopen) under the lock; what fails the sink
  // reports.
  void Reopen() noexcept;

  // The logger's standard error, where a sink turns when its file fails; it
  // outlives every sink the logger is given.
  Writer& StandardError() const { return *stderr_; }

  // Logs the formatted message at `level`.
  template <typename... Args>
  void Logf(Level level, FormatString<std::type_identity_t<Args>...> format,
            Args&&... args) noexcept {
    if (!Enabled(level)) return;
    try {
      Emit(level, fmt::format(format.format(), std::forward<Args>(args)...), format.Caller(), {});
    } catch (const std::exception& e) {
      ReportFailure(e.what());
    }
  }

  // Logs the joined values (JoinValues) at `level`.
  void Log(Level level, std::initializer_list<Value> values, Location location = {}) noexcept;

  // An entry builder whose lines carry `fields`; a key given twice keeps its
  // last value.
  FieldLogger WithFields(std::initializer_list<Field> fields);

  // Writes the formatted text to standard output as it is (no line end
  // added, a failure ignored), then logs it at info.
  template <typename... Args>
  void LogOutput(FormatString<std::type_identity_t<Args>...> format, Args&&... args) noexcept {
    try {
      const std::string text = fmt::format(format.format(), std::forward<Args>(args)...);
      (void)stdout_->Write(text);
      if (Enabled(Level::kInfo)) Emit(Level::kInfo, text, format.Caller(), {});
    } catch (const std::exception& e) {
      ReportFailure(e.what());
    }
  }

  // Formats one entry whose message is built and hands the line to the sink.
  // Does not test the level.
  void Emit(Level level, std::string_view message, const Location& location,
            std::span<const Field> fields) noexcept;

 private:
  enum class Form { kText, kFile };

  // Caller reporting on and the file line form, writing to `sink`.
  void UseFileForm(Writer* sink) REQUIRES(mu_);
  // The minimum level from its name, warning about one it does not know.
  void SetLevel(std::string_view level);
  void ReportFailure(std::string_view what) noexcept;

  // Fixed after construction.
  const std::unique_ptr<Writer> stderr_;
  const std::unique_ptr<Writer> stdout_;
  const std::function<TimePoint()> clock_;
  const TimeZone zone_;

  std::atomic<int> minLevel_;

  util::Mutex mu_;
  Writer* sink_ GUARDED_BY(mu_);                       // stderr_ or ownedSink_
  std::unique_ptr<Writer> ownedSink_ GUARDED_BY(mu_);  // the writer given to Init
  Form form_ GUARDED_BY(mu_) = Form::kText;
  bool callerReporting_ GUARDED_BY(mu_) = false;
  std::optional<bool> colored_ GUARDED_BY(mu_);  // decided on the first text form entry
};

// The process-wide service logger that the functions below use.
Logger& DefaultLogger();

inline void InitDefaultLog() { DefaultLogger().InitDefaultLog(); }
inline void Init(std::unique_ptr<Writer> writer, std::string_view level) {
  DefaultLogger().Init(std::move(writer), level);
}
// Reopens the service log file by its path (SIGHUP, after logrotate moved it);
// a failure has been reported on standard error by the file sink.
inline void ReopenLogFile() { DefaultLogger().Reopen(); }

template <typename... Args>
void Errorf(FormatString<std::type_identity_t<Args>...> format, Args&&... args) {
  DefaultLogger().Logf(Level::kError, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Warningf(FormatString<std::type_identity_t<Args>...> format, Args&&... args) {
  DefaultLogger().Logf(Level::kWarning, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(FormatString<std::type_identity_t<Args>...> format, Args&&... args) {
  DefaultLogger().Logf(Level::kInfo, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Debugf(FormatString<std::type_identity_t<Args>...> format, Args&&... args) {
  DefaultLogger().Logf(Level::kDebug, format, std::forward<Args>(args)...);
}

inline void Error(std::initializer_list<Value> values, Location location = {}) {
  DefaultLogger().Log(Level::kError, values, location);
}
inline void Warning(std::initializer_list<Value> values, Location location = {}) {
  DefaultLogger().Log(Level::kWarning, values, location);
}
inline void Info(std::initializer_list<Value> values, Location location = {}) {
  DefaultLogger().Log(Level::kInfo, values, location);
}
inline void Debug(std::initializer_list<Value> values, Location location = {}) {
  DefaultLogger().Log(Level::kDebug, values, location);
}

inline FieldLogger WithFields(std::initializer_list<Field> fields) {
  return DefaultLogger().WithFields(fields);
}

template <typename... Args>
void LogOutput(FormatString<std::type_identity_t<Args>...> format, Args&&... args) {
  DefaultLogger().LogOutput(format, std::forward<Args>(args)...);
}

}  // namespace corvane::logger

#endif  // CORVANE_LOGGER_LOGGER_H_
