/*
 * Turns the log settings into a sink for the logger. SetupFileLog parses the size, then picks
 * standard error or a FileRotator, whose limits SizeLimit and AgeLimit clamp to signed 64-bit
 * range.
 */
#include "logger/file_log.h"

#include <limits>
#include <memory>

#include "logger/byte_size.h"
#include "logger/file_rotator.h"

namespace corvane::logger {

int64_t SizeLimit(uint64_t bytes) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Clamped before the cast, since 2^63 would otherwise turn negative and make every file look too
  // large.
  return static_cast<int64_t>(bytes > kMax ? kMax : bytes);
}

std::chrono::nanoseconds AgeLimit(int64_t days) {
  using std::chrono::nanoseconds;
  constexpr int64_t kNanosPerDay = int64_t{24} * 60 * 60 * 1'000'000'000;
  int64_t nanos;
  if (__builtin_mul_overflow(days, kNanosPerDay, &nanos)) {
    // The factor is positive, so the sign of `days` tells which end was passed.
    return days > 0 ? nanoseconds::max() : nanoseconds::min();
  }
  return nanoseconds(nanos);
}

util::Result<void> SetupFileLog(Logger& logger, const std::string& logPath,
                                const std::string& maxSize, int64_t maxAgeDays,
                                const std::string& level) {
  // Comes before the path test, so a bad size fails even for "-", which needs none.
  const util::Result<uint64_t> size = ParseSize(maxSize);
  if (!size) {
    logger.Logf(Level::kError, "Parsing log size failed: {}", size.error());
    return size.error();
  }
  if (logPath == kStandardErrorLogPath) {
    logger.InitStandardError(level);
    return {};
  }
  logger.Init(std::make_unique<FileRotator>(logPath, SizeLimit(*size), AgeLimit(maxAgeDays),
                                            FileRotator::Clock{}, &logger.StandardError()),
              level);
  return {};
}

util::Result<void> SetupFileLog(const std::string& logPath, const std::string& maxSize,
                                int64_t maxAgeDays, const std::string& level) {
  return SetupFileLog(DefaultLogger(), logPath, maxSize, maxAgeDays, level);
}

}  // namespace corvane::logger
