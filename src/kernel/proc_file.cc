/*
 * Reads /proc files, either whole up to a limit or line by line, and splits text into fields. Both
 * readers loop over read on a ProcFile's descriptor, retry when a signal interrupts, and take a
 * zero-byte read as the end. LineScanner runs the same scan over bytes in memory or over a file,
 * where Fill refills its buffer.
 */
#include "kernel/proc_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/strings.h"

namespace corvane::kernel {
namespace {

constexpr size_t kReadChunk = 16384;

}  // namespace

util::Result<ProcFile> ProcFile::Open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return util::SystemError(errno, "open " + path);
  return ProcFile(util::UniqueFd(fd), path);
}

util::Result<std::string> ReadProcFile(const std::string& path, size_t maxBytes) {
  auto file = ProcFile::Open(path);
  if (!file) return file.error();
  return ReadProcFile(*file, maxBytes);
}

util::Result<std::string> ReadProcFile(const ProcFile& file, size_t maxBytes) {
  const std::string& path = file.Path();
  std::string out;
  // Reaching maxBytes ends the read without an error, so a longer file comes back cut. With a
  // limit of 20000, a full first read of 16384 leaves 3616 to ask for.
  while (out.size() < maxBytes) {
    const size_t want = std::min(kReadChunk, maxBytes - out.size());
    const size_t old = out.size();
    out.resize(old + want);
    const ssize_t n = ::read(file.Fd(), out.data() + old, want);
    if (n < 0) {
      out.resize(old);
      if (errno == EINTR) continue;
      return util::SystemError(errno, "read " + path);
    }
    // A short read is not the end; the loop goes on until read returns 0.
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return out;
}

// The bytes are not copied and must outlive the scanner. Starting with eof_ set keeps Scan from
// calling Fill, which needs a file.
LineScanner::LineScanner(std::string_view bytes) : data_(bytes), eof_(true) {}

LineScanner::LineScanner(const ProcFile& file) : file_(&file) {}

bool LineScanner::Fill() {
  // Keep the unscanned bytes at the front of the buffer, then append.
  const size_t keep = data_.size();
  // Must come before the resize, which may reallocate and leave data_ dangling. This move also
  // overwrites lines handed out earlier, so a line is good only until the next Scan.
  if (keep > 0 && data_.data() != buf_.data()) std::memmove(buf_.data(), data_.data(), keep);
  buf_.resize(keep + kReadChunk);
  for (;;) {
    const ssize_t n = ::read(file_->Fd(), buf_.data() + keep, kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = util::SystemError(errno, "read " + file_->Path());
      buf_.resize(keep);
      data_ = std::string_view(buf_);
      return false;
    }
    buf_.resize(keep + static_cast<size_t>(n));
    data_ = std::string_view(buf_);
    if (n == 0) eof_ = true;
    return n > 0;
  }
}

bool LineScanner::Scan() {
  if (error_) return false;
  for (;;) {
    const size_t nl = data_.find('\n');
    if (nl != std::string_view::npos) {
      // The newline counts towards the limit, so the longest line accepted has kMaxLineBytes - 1
      // bytes before it.
      if (nl + 1 > kMaxLineBytes) break;
      line_ = data_.substr(0, nl);
      data_.remove_prefix(nl + 1);
      if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
      return true;
    }
    if (data_.size() >= kMaxLineBytes) break;
    if (eof_) {
      if (data_.empty()) return false;
      // The last line may lack a newline; it is handed out once, and the next call finds data_
      // empty.
      line_ = data_;
      data_ = {};
      if (line_.back() == '\r') line_.remove_suffix(1);
      return true;
    }
    // Fill also returns false at the end of the file, without an error; the loop then goes round
    // once more to hand out what is left.
    if (!Fill() && error_) return false;
  }
  error_ = util::Error(fmt::format("line longer than {} bytes", kMaxLineBytes));
  return false;
}

// Runs of whitespace count as one separator: " a  b " gives "a" and "b", and a blank string gives
// nothing.
std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && util::IsAsciiSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !util::IsAsciiSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Each single space separates, so positions are kept: "a  b" gives "a", "" and "b", and an empty
// string gives one empty field.
std::vector<std::string_view> SplitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t sp = s.find(' ', start);
    if (sp == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, sp - start));
    start = sp + 1;
  }
}

}  // namespace corvane::kernel
