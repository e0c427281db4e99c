// FileRotator: the log file sink, rotated by size and by age.
//
// Each Write appends one line to the active file B (opened on the first write:
// appended to when it exists, created otherwise). Before the write, when the
// size the writer has counted is above maxSize or the file has lived longer
// than maxAge (both strictly), the file is rotated: B.4 is deleted, B.3 to
// B.1 move up one number, B becomes B.1 and a new empty B takes the line.
// Gaps in the numbering are not closed. Files are created with mode 0666 and
// missing directories of B with 0755, both before the umask; a directory found
// missing when B is opened is created again.
//
// Faults, once a file has been open (until then every failure is returned
// from Write, and the logger reports each lost line):
//  - A rotation that fails leaves B open, and the line goes into it; the next
//    write whose size or age test says so tries again. Only the first failure
//    of a run of them is reported, and one line says when rotating works again.
//  - A line that cannot be written to B (B or its directory gone and not to be
//    made again, the disk full, an I/O error) goes to standard error instead.
//    The first failure of such a run is reported there, and one line says when
//    the file takes lines again; each line of the run tries the file afresh.
//  - At most once per kLinkCheckInterval the writer checks that B still has a
//    name: writing on into a removed file would lose every line, so it opens
//    B afresh (making its directory again where it may).
//  - Reopen, for logrotate or an operator: B is opened by its path again
//    unless the path still names the open file.
// Reports are "Failed to write to log, <error>" lines on `standardError`. With
// none given nothing is reported, and a line that B does not take is returned
// from Write as a failure.
//
// Thread-safety: none of its own; the service logger calls Write and Reopen
// under its lock.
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

  static constexpr std::chrono::nanoseconds kLinkCheckInterval = std::chrono::seconds(1);

  // Creates the parent directory of `basePath` with its parents when missing
  // (a failure shows at the first write); opens nothing. An empty `clock`
  // reads the system clock. `standardError`, when given, must outlive the
  // writer.
  FileRotator(std::string basePath, int64_t maxSize, std::chrono::nanoseconds maxAge,
              Clock clock = {}, Writer* standardError = nullptr);
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  util::Result<size_t> Write(std::string_view bytes) override;

  // Opens B by its path again (creating it, and its directory, when missing)
  // unless the path still names the open file. A failure is reported (it
  // starts a run of lines on standard error) and returned; the file that was
  // open is closed either way, since the path no longer names it.
  util::Result<void> Reopen() override;

  // Closes the active file, if one is open.
  util::Result<void> Close();

 private:
  // A file opened at B, not yet the active one.
  struct Opened {
    util::UniqueFd fd;
    int64_t size = 0;
    int64_t startTime = 0;
  };

  // Open, rotation if due, and the write itself; any failure loses the line.
  util::Result<size_t> Append(std::string_view bytes, int64_t now);
  // Makes sure a file named B is open.
  util::Result<void> Ready(int64_t now);
  bool LinkCheckDue(int64_t now) const;
  bool ShouldRotate(int64_t now) const;
  util::Result<void> Rotate(int64_t now);
  void NoteRotation(const util::Result<void>& rotated);
  util::Result<size_t> WriteAll(std::string_view bytes);

  // B, opened for appending when it exists and created otherwise, with its
  // directory made again when that is missing.
  util::Result<Opened> OpenBase(int64_t now) const;
  util::Result<Opened> OpenOrCreate(int64_t now) const;
  util::Result<Opened> Create(int64_t now) const;
  // Makes `opened` the active file, closing the one before.
  void Adopt(Opened opened, int64_t now);
  bool OpenFileIsBase() const;
  // Closes the active file, if any, reporting a failed close.
  void Retire();

  // A line that B did not take, sent to standard error.
  util::Result<size_t> Divert(std::string_view bytes, const util::Error& why);
  void StartLostRun(const util::Error& why);
  void EndLostRun();
  void Report(std::string_view text) const;

  util::Result<void> CloseCurrent();
  std::string Numbered(int i) const;

  // Fixed after construction.
  const std::string basePath_;
  const int64_t maxSize_;
  const std::chrono::nanoseconds maxAge_;
  const Clock clock_;
  Writer* const standardError_;  // may be null
  static constexpr int kEepFiles = 5;

  // Changed by Write, Reopen and Close only.
  util::UniqueFd current_;  // the active file; empty when none is open
  int64_t size_ = 0;        // bytes in the active file as far as this writer knows
  int64_t startTime_ = 0;   // nanoseconds since the epoch
  int64_t linkCheckedAt_ = 0;
  bool faultsComeInRuns_ = false;           // a file has been open, or Reopen was asked for
  std::optional<int64_t> lostLines_;        // during a run of lines sent to standard error
  std::optional<int64_t> failedRotations_;  // during a run of failed rotations
};

}  // namespace corvane::logger

#endif  // CORVANE_LOGGER_FILE_ROTATOR_H_
