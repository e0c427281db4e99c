/*
 * Formats collector records and writes them out. CollectorLogger::Log tests the level, builds the
 * record text and passes it to the writer given at construction. The process-wide logger's writer
 * puts the date in front, ends the line and sends it to standard error under a lock.
 */
#include "logger/collector_logger.h"

#include <unistd.h>

#include "util/mutex.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace corvane::logger {
namespace {

std::string_view LevelText(CollectorLevel level) {
  switch (level) {
    case CollectorLevel::kDebug:
      return "DEBUG";
    case CollectorLevel::kInfo:
      return "INFO";
    case CollectorLevel::kWarn:
      return "WARN";
    case CollectorLevel::kError:
      return "ERROR";
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast.
  return "INFO";
}

// Text is written bare unless something in it would make the line ambiguous.
bool NeedsQuoting(std::string_view s) {
  // Bare empty text would leave nothing to see beside the '='.
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
      ++i;
      continue;
    }
    const util::DecodedRune d = util::DecodeRune(s.substr(i));
    // The width tells a bad byte from a genuine U+FFFD in the text, which takes three bytes in
    // UTF-8 and is no error.
    const bool invalid = d.rune == util::kRuneError && d.width == 1;
    if (invalid || util::IsSpace(d.rune) || !util::IsPrint(d.rune)) {
      return true;
    }
    i += d.width;
  }
  return false;
}

void AppendText(std::string* out, std::string_view s) {
  if (NeedsQuoting(s)) {
    util::AppendQuoted(out, s);
  } else {
    out->append(s);
  }
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a collector line that cannot be written is dropped
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatCollectorRecord(CollectorLevel level, std::string_view msg,
                                  std::span<const Attr> attrs) {
  std::string out;
  out.reserve(msg.size() + 16 + attrs.size() * 32);
  out.append(LevelText(level));
  out.push_back(' ');
  out.append(msg);
  for (const Attr& a : attrs) {
    out.push_back(' ');
    AppendText(&out, a.Key());
    out.push_back('=');
    // Digits and a minus sign never need quoting, so the scan is skipped.
    if (a.IsNumber()) {
      out.append(a.value());
    } else {
      AppendText(&out, a.value());
    }
  }
  return out;
}

std::string FormatCollectorDate(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 125 and 2 give "2025/03".
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

CollectorLogger::CollectorLogger(RecordWriter writer, CollectorLevel minLevel)
    : writer_(std::move(writer)), minLevel_(minLevel) {}

void CollectorLogger::Log(CollectorLevel level, std::string_view msg,
                          std::span<const Attr> attrs) const {
  // Enumerator values rise with severity: kDebug (-4) is below kInfo (0) and is dropped there.
  if (static_cast<int>(level) < static_cast<int>(minLevel_)) return;
  writer_(FormatCollectorRecord(level, msg, attrs));
}

CollectorLogger& DefaultCollectorLogger() {
  // Neither object is ever destroyed, so destructors that run at process exit can still log.
  static util::Mutex* const kMu = new util::Mutex;
  static CollectorLogger* const kLogger = new CollectorLogger(
      [](std::string_view record) {
        std::string line = FormatCollectorDate(std::time(nullptr));
        line.append(record);
        if (line.back() != '\n') line.push_back('\n');
        // Taken only once the line is built, and held through all of WriteAll, so that lines
        // written in several pieces do not mix.
        util::MutexLock lock(kMu);
        WriteAll(STDERR_FILENO, line);
      },
      CollectorLevel::kInfo);
  return *kLogger;
}

}  // namespace corvane::logger
