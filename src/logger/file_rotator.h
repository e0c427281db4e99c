// FileRotator: the log file sink, rotated by size and by age.
//
// Each Write appends one line to the active file B (opened on the first write:
// appended to when it exists, created otherwise). Before the write, when the
// size the writer has counted is above maxSize or the file has lived longer
// than maxAge (both strictly), the file is rotated: B.4 is deleted, B.3 to
// B.1 move up one number, B becomes B.1 and a new empty B takes the line.
// Gaps in the numbering are not closed. Files are created with mode 0666 and
// missing directories of B with 0755, both before the umask.
//
// After a rotation fails, the line of that write is lost and reported; the
// next writes append to B again and the rotation is tried again only once
// kRotateRetryDelay has passed, so that a directory that refuses renames costs
// one lost line per retry, not every line.
//
// Thread-safety: none of its own; the service logger calls Write under its lock.
#ifndef CORVANE_LOGGER_FILE_ROTATOR_H_
#define CORVANE_LOGGER_FILE_ROTATOR_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "logger/entry.h"
#include "logger/logger.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace corvane::logger {

class FileRotator final : public Writer {
 public:
  using Clock = std::function<TimePoint()>;

  static constexpr std::chrono::nanoseconds kRotateRetryDelay = std::chrono::minutes(1);

  // Creates the parent directory of `basePath` with its parents when missing
  // (a failure shows at the first write); opens nothing. An empty `clock`
  // reads the system clock.
  FileRotator(std::string basePath, int64_t maxSize, std::chrono::nanoseconds maxAge,
              Clock clock = {});
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  util::Result<size_t> Write(std::string_view bytes) override;

  // Closes the active file, if one is open.
  util::Result<void> Close();

 private:
  util::Result<void> SetupCurrent(int64_t now);
  bool ShouldRotate(int64_t now) const;
  util::Result<void> Rotate(int64_t now);
  util::Result<void> CloseCurrent();
  util::Result<void> CreateCurrent(int64_t now);
  std::string Numbered(int i) const;

  // Fixed after construction.
  const std::string basePath_;
  const int64_t maxSize_;
  const std::chrono::nanoseconds maxAge_;
  const Clock clock_;
  static constexpr int kEepFiles = 5;

  // Changed by Write and Close only.
  util::UniqueFd current_;                 // the active file; empty when none is open
  int64_t size_ = 0;                       // bytes in the active file as far as this writer knows
  int64_t startTime_ = 0;                  // nanoseconds since the epoch
  std::optional<int64_t> rotateFailedAt_;  // set while rotation is held back
};

}  // namespace corvane::logger

#endif  // CORVANE_LOGGER_FILE_ROTATOR_H_
