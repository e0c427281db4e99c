// Reading files under /proc: a whole file up to a bound, and a line scanner.
//
// ReadProcFile reads a file with open/read so that the system error of a failed
// open or read stays testable ("open <path>: no such file or directory" keeps
// ENOENT as its cause). LineScanner cuts bytes, held in memory or read from an
// open descriptor, into lines at "\n", drops a "\r" just before the line end and
// counts a last line without a line end. A line with its line end must fit in
// kMaxLineBytes; a longer one stops the scan with a failure, as does a read error.
//
// ReadProcFile is thread-safe; a LineScanner belongs to one thread.
#ifndef CORVANE_KERNEL_PROC_FILE_H_
#define CORVANE_KERNEL_PROC_FILE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"
#include "util/unique_fd.h"

namespace corvane::kernel {

inline constexpr size_t kMaxLineBytes = 65536;

// An open read-only descriptor, closed on destruction.
class ProcFile {
 public:
  static util::Result<ProcFile> Open(const std::string& path);
  // A descriptor opened elsewhere (inside another network namespace, say),
  // under the path it was opened at.
  static ProcFile Adopt(util::UniqueFd fd, std::string path) {
    return ProcFile(std::move(fd), std::move(path));
  }
  ProcFile(ProcFile&&) noexcept = default;
  ProcFile& operator=(ProcFile&&) = delete;
  ProcFile(const ProcFile&) = delete;

  int Fd() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }

 private:
  ProcFile(util::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  util::UniqueFd fd_;
  std::string path_;
};

// The first `maxBytes` bytes of the file at `path` (anything beyond is not read).
util::Result<std::string> ReadProcFile(const std::string& path, size_t maxBytes);
// The same of a file already open, read from where it stands.
util::Result<std::string> ReadProcFile(const ProcFile& file, size_t maxBytes);

class LineScanner {
 public:
  // Lines of `bytes`, which must outlive the scanner.
  explicit LineScanner(std::string_view bytes);
  // Lines read from `file`, which must outlive the scanner.
  explicit LineScanner(const ProcFile& file);

  // Advances to the next line; false at the end of the input or on a failure
  // (then error() is set).
  bool Scan();
  // The current line without its line end; valid until the next Scan.
  std::string_view Text() const { return line_; }
  const std::optional<util::Error>& error() const { return error_; }

 private:
  // Reads more bytes from the descriptor into buf_; false at end of file or on failure.
  bool Fill();

  const ProcFile* file_ = nullptr;
  std::string buf_;        // bytes read from file_, from buf_[0]
  std::string_view data_;  // the unscanned bytes
  bool eof_ = false;
  std::string_view line_;
  std::optional<util::Error> error_;
};

// Splits at runs of space, tab, line feed, vertical tab, form feed and carriage
// return, ignoring white space at both ends.
std::vector<std::string_view> SplitFields(std::string_view s);

// Splits at every single space: consecutive spaces give empty parts, and an
// empty text gives one empty part.
std::vector<std::string_view> SplitSpaces(std::string_view s);

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_PROC_FILE_H_
