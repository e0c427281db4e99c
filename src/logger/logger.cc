/*
 * Turns logging calls into finished lines and hands them to one sink at a time. The entry points
 * test the minimum level; Emit then reads the clock, takes mu_, formats the entry in the current
 * form and writes it, so a change of sink or form falls between two lines. The sink pointer
 * borrows either the standard error writer, held from construction on, or the writer last given to
 * Init. When the sink refuses a line, or formatting throws, a report goes to standard error
 * instead.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "logger/line_forms.h"
#include "util/strings.h"

namespace corvane::logger {
namespace {

// Standard error as a sink: each line in one write (more only if the kernel
// takes part of it), no buffering, so lines keep their order with other
// writers of the descriptor.
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  util::Result<size_t> Write(std::string_view bytes) override {
    size_t done = 0;
    // The kernel may take only part of a line: if 60 of 100 bytes go out, the next round writes
    // the remaining 40 from offset 60.
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return util::SystemError(errno, "write " + name_);
      // A zero return makes no progress, so it ends as an I/O error rather than looping forever.
      if (n == 0) return util::SystemError(EIO, "write " + name_);
      done += static_cast<size_t>(n);
    }
    return done;
  }

  bool IsTerminal() const override { return ::isatty(fd_) == 1; }

 private:
  const int fd_;
  const std::string name_;
};

// Standard output through stdio, flushed at once, so that its text keeps its
// place among other stdio output of the process.
class StdoutWriter final : public Writer {
 public:
  util::Result<size_t> Write(std::string_view bytes) override {
    const size_t n = std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    // The flush comes first in the test so that it runs even after a short fwrite.
    if (std::fflush(stdout) != 0 || n != bytes.size()) {
      const int err = errno != 0 ? errno : EIO;
      // The stream's error flag is sticky; clearing it keeps one failure from marking later
      // writes.
      std::clearerr(stdout);
      return util::SystemError(err, "write /dev/stdout");
    }
    return n;
  }
};

// Expects lower-case text; the empty result lets SetLevel tell an unknown name from "warn".
std::optional<Level> KnownMinLevel(std::string_view lower) {
  if (lower == "debug") return Level::kDebug;
  if (lower == "info") return Level::kInfo;
  if (lower == "warn") return Level::kWarning;
  return std::nullopt;
}

}  // namespace

std::string FailedWriteReport(std::string_view what) {
  return fmt::format("Failed to write to log, {}\n", what);
}

std::string JoinValues(std::initializer_list<Value> values) {
  std::string out;
  const Value* previous = nullptr;
  for (const Value& v : values) {
    // Errors, booleans and numbers count as non-text: {1, 2, "a", 3} gives "1 2a3".
    if (previous != nullptr && !previous->IsText() && !v.IsText()) out.push_back(' ');
    out.append(v.Text());
    previous = &v;
  }
  return out;
}

void FieldLogger::Log(Level level, std::string_view message, Location location) const {
  // The level is tested here because Emit does not test it.
  if (logger_->Enabled(level)) logger_->Emit(level, message, location, fields_);
}

Logger::Logger() : Logger(LoggerOptions{}) {}

Logger::Logger(LoggerOptions options)
    : stderr_(options.stderrWriter ? std::move(options.stderrWriter)
                                   : std::make_unique<FdWriter>(STDERR_FILENO, "/dev/stderr")),
      stdout_(options.stdoutWriter ? std::move(options.stdoutWriter)
                                   : std::make_unique<StdoutWriter>()),
      clock_(options.clock ? std::move(options.clock)
                           : [] { return std::chrono::system_clock::now(); }),
      zone_(std::move(options.zone)),
      minLevel_(static_cast<int>(Level::kInfo)),
      sink_(stderr_.get()) {}

void Logger::InitDefaultLog() {
  Init(nullptr, "info");
  util::MutexLock lock(&mu_);
  form_ = Form::kText;
}

void Logger::Init(std::unique_ptr<Writer> writer, std::string_view level) {
  if (writer) {
    util::MutexLock lock(&mu_);
    // This assignment destroys an earlier writer while sink_ may still point to it, so mu_ must
    // stay held until UseFileForm has redirected sink_.
    ownedSink_ = std::move(writer);
    UseFileForm(ownedSink_.get());
  }
  // Called without mu_, since an unknown level logs warnings and Emit takes that lock itself.
  SetLevel(level);
}

void Logger::InitStandardError(std::string_view level) {
  {
    util::MutexLock lock(&mu_);
    // A writer given to Init earlier stays owned, and is not closed, though lines no longer go to
    // it.
    UseFileForm(stderr_.get());
  }
  SetLevel(level);
}

void Logger::Reopen() noexcept {
  try {
    util::MutexLock lock(&mu_);
    (void)sink_->Reopen();
  } catch (const std::exception& e) {
    ReportFailure(e.what());
  }
}

void Logger::UseFileForm(Writer* sink) {
  callerReporting_ = true;
  form_ = Form::kFile;
  sink_ = sink;
}

void Logger::SetLevel(std::string_view level) {
  const std::string lower = util::AsciiLower(level);
  const std::optional<Level> min = KnownMinLevel(lower);
  minLevel_.store(static_cast<int>(min.value_or(Level::kWarning)), std::memory_order_relaxed);
  if (!min) {
    Logf(Level::kWarning, "unknown log level: {}, use default level: warn", lower);
    Log(Level::kWarning, {"support level is [debug,info,warn]"});
  }
}

void Logger::Log(Level level, std::initializer_list<Value> values, Location location) noexcept {
  if (!Enabled(level)) return;
  try {
    Emit(level, JoinValues(values), location, {});
  } catch (const std::exception& e) {
    ReportFailure(e.what());
  }
}

FieldLogger Logger::WithFields(std::initializer_list<Field> fields) {
  std::vector<Field> kept;
  kept.reserve(fields.size());
  for (const Field& f : fields) {
    // A repeated key keeps its first position but takes the last value: a=1, b=2, a=3 becomes a=3,
    // b=2.
    auto same =
        std::find_if(kept.begin(), kept.end(), [&](const Field& k) { return k.key == f.key; });
    if (same != kept.end()) {
      same->value = f.value;
    } else {
      kept.push_back(f);
    }
  }
  return FieldLogger(this, std::move(kept));
}

void Logger::Emit(Level level, std::string_view message, const Location& location,
                  std::span<const Field> fields) noexcept {
  try {
    // Read before the lock is taken, so lines from competing threads may carry times slightly out
    // of order.
    const TimePoint now = clock_();
    util::MutexLock lock(&mu_);
    const Entry entry{level, message, now, callerReporting_ ? &location : nullptr, fields};
    std::string line;
    if (form_ == Form::kFile) {
      line = FormatFileLine(entry, zone_);
    } else {
      if (!colored_) colored_ = sink_->IsTerminal();
      line = FormatTextLine(entry, *colored_, zone_);
    }
    if (auto written = sink_->Write(line); !written) {
      (void)stderr_->Write(FailedWriteReport(written.error().Text()));
    }
  } catch (const std::exception& e) {
    ReportFailure(e.what());
  }
}

void Logger::ReportFailure(std::string_view what) noexcept {
  // Building the report can itself throw, and an exception leaving this noexcept function would
  // terminate the process.
  try {
    (void)stderr_->Write(FailedWriteReport(what));
  } catch (...) {  // nothing is left to report with
  }
}

// The local static is built on first use, exactly once even when threads race.
Logger& DefaultLogger() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* const kLogger = new Logger();
  return *kLogger;
}

}  // namespace corvane::logger
