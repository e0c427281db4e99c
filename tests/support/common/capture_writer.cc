/*
 * Appends each write unchanged to the shared record and reports its full length, so the logger
 * sees neither an error nor a short write.
 */
#include "capture_writer.h"

#include <utility>

namespace corvane::test {

CaptureWriter::CaptureWriter(std::shared_ptr<Captured> to, bool terminal)
    : to_(std::move(to)), terminal_(terminal) {}

util::Result<size_t> CaptureWriter::Write(std::string_view bytes) {
  to_->lines.emplace_back(bytes);
  return bytes.size();
}

bool CaptureWriter::IsTerminal() const {
  ++to_->terminalTests;
  return terminal_;
}

}  // namespace corvane::test
