/*
 * Builds an answer's head in two passes: the fields are first gathered in a Beast message, where a
 * repeated name replaces the earlier one, then written out after a hand-made status line. HttpDate
 * keeps its text per thread. Build copies the date it is given, so HttpDate's view need only last
 * until Build returns.
 */
#include "server/answer_head.h"

#include <ctime>

namespace corvane::server {

void AnswerHead::Build(const AnswerHeadParts& parts) {
  // Every field goes before the arena is reset, so that nothing points into it.
  message_.clear();
  arena_.release();
  message_.result(parts.status);
  message_.version(parts.version);
  for (const HeaderList* list : {parts.headers, parts.extra}) {
    if (list == nullptr) continue;
    for (const auto& [name, value] : *list) message_.set(name, value);
  }
  // Set after both lists, so this Date replaces one that a handler or the configuration gave.
  message_.set(http::field::date, beast::string_view(parts.date.data(), parts.date.size()));
  message_.keep_alive(parts.keepAlive);
  message_.content_length(parts.contentLength);

  // "HTTP/1.1 200 OK\r\n", each field as Beast stores it ("Name: value\r\n"),
  // then "\r\n".
  const unsigned code = parts.status;
  // Status 404 gives 404 / 100 = 4, 404 / 10 % 10 = 0 and 404 % 10 = 4; version 11 gives "1.1".
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + parts.version / 10),
                       '.',
                       static_cast<char>('0' + parts.version % 10),
                       ' ',
                       static_cast<char>('0' + code / 100),
                       static_cast<char>('0' + code / 10 % 10),
                       static_cast<char>('0' + code % 10),
                       ' '};
  bytes_.assign(line, sizeof line);
  const beast::string_view reason = message_.reason();
  bytes_.append(reason.data(), reason.size());
  bytes_.append("\r\n");
  for (const auto& field : message_) {
    const beast::string_view name = field.name_string();
    const beast::string_view value = field.value();
    // A field's name, ": ", its value and "\r\n" lie next to each other.
    bytes_.append(name.data(), static_cast<size_t>(value.data() + value.size() + 2 - name.data()));
  }
  bytes_.append("\r\n");
}

std::string_view HttpDate() {
  struct Cache {
    std::time_t second = -1;
    char text[64];
    size_t size = 0;
  };
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  // Comparing for inequality also reformats when the system clock is set back.
  if (now != cache.second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cache.size = std::strftime(cache.text, sizeof cache.text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cache.second = now;
  }
  return {cache.text, cache.size};
}

}  // namespace corvane::server
