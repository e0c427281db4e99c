// AnswerHead: the status line and header fields of one HTTP answer, as bytes
// ready to send, for a connection that answers one request after another.
//
// The fields are Beast's own (http::basic_fields), so that naming a field
// again, trimming values and the Connection field behave exactly as Beast
// has them; the bytes are laid out as Beast's serializer lays them out. What
// it saves is the serializer's machinery and the allocations: the fields live
// in an arena that each Build reuses, and the bytes in a string whose room is
// kept from one answer to the next.
//
// Thread-safety: an AnswerHead is used by one thread at a time (a
// connection's strand); HttpDate may be called from any thread.
#ifndef CORVANE_SERVER_ANSWER_HEAD_H_
#define CORVANE_SERVER_ANSWER_HEAD_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "util/beast.h"

namespace corvane::server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What goes into the head of an answer.
struct AnswerHeadParts {
  unsigned version = 11;  // of the request: 10 or 11
  unsigned status = 200;
  const HeaderList* headers = nullptr;  // the handler's; may be null
  const HeaderList* extra = nullptr;    // the configured ones, after them; may be null
  std::string_view date;                // the Date field's value
  bool keepAlive = true;
  uint64_t contentLength = 0;
};

class AnswerHead {
 public:
  AnswerHead() = default;
  AnswerHead(const AnswerHead&) = delete;
  AnswerHead& operator=(const AnswerHead&) = delete;

  // Lays out the head: the status line, `headers` then `extra` each set in
  // turn (a name given again, in any letter case, replaces the field before
  // and goes last), Date, Connection as `keepAlive` needs it for `version`,
  // Content-Length, and the empty line.
  void Build(const AnswerHeadParts& parts);

  // The bytes of the last Build, valid until the next one.
  std::string_view Bytes() const { return bytes_; }

  // Whether the last head keeps the connection open, as a client reads it.
  bool KeepAlive() const { return message_.keep_alive(); }

 private:
  using Fields = http::basic_fields<std::pmr::polymorphic_allocator<char>>;

  // Room for the fields of an ordinary answer; more spills to the heap
  // until the next Build.
  alignas(std::max_align_t) std::array<std::byte, 1024> arenaRoom_;
  std::pmr::monotonic_buffer_resource arena_{arenaRoom_.data(), arenaRoom_.size()};
  // Declared after the arena that holds its fields.
  http::response<http::empty_body, Fields> message_{
      std::piecewise_construct, std::tuple<>(),
      std::tuple<std::pmr::polymorphic_allocator<char>>(&arena_)};
  std::string bytes_;
};

// The Date field's value for now ("Thu, 01 Jan 2026 00:00:00 GMT"), formatted
// once per second and thread; valid until the calling thread's next call.
std::string_view HttpDate();

}  // namespace corvane::server

#endif  // CORVANE_SERVER_ANSWER_HEAD_H_
