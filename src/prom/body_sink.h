// BodySink: where an encoder writes an exposition body, piece by piece.
//
// The encoders write a body in pieces of a few kilobytes. Written into a
// string (StringSink) they make the whole body; written into a compressor
// (compress.h) the uncompressed body never exists whole, which at thousands of
// devices spares megabytes; written into a CountingSink they only count it.
// A sink belongs to one encoding on one thread.
#ifndef CORVANE_PROM_BODY_SINK_H_
#define CORVANE_PROM_BODY_SINK_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::prom {

class BodySink {
 public:
  virtual ~BodySink() = default;
  // Appends `piece` to the body.
  virtual void Write(std::string_view piece) = 0;
};

// Appends the body to a string.
class StringSink final : public BodySink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  void Write(std::string_view piece) override { out_->append(piece); }

 private:
  std::string* const out_;
};

// Counts the body's bytes and keeps none.
class CountingSink final : public BodySink {
 public:
  void Write(std::string_view piece) override { size_ += piece.size(); }
  size_t Size() const { return size_; }

 private:
  size_t size_ = 0;
};

}  // namespace corvane::prom

#endif  // CORVANE_PROM_BODY_SINK_H_
