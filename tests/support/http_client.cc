/*
 * Sends HTTP/1.1 requests over a socket connected inside a network namespace and parses the
 * answers with Beast. Send writes the request with WriteRaw and collects the answer with Read; a
 * test may also call those two itself to send bytes of its own making. Failures are not thrown:
 * they show as an answer with status 0. Bytes received beyond one answer stay in buffer_ for the
 * next Read on the same connection.
 */
#include "http_client.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/beast.h"

namespace corvane::test {

std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

HttpConnection::HttpConnection(const NetNs& ns, int port, const std::string& source)
    : fd_(ns.Connect(port, source)) {
  if (fd_ < 0) return;
  timeval tv{10, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) close(fd_);
}

bool HttpConnection::WriteRaw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

HttpResponse HttpConnection::Read(bool headRequest) {
  HttpResponse out;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // An answer to HEAD may announce a Content-Length but carries no body, so without this the
  // parser would wait for bytes that never come.
  parser.skip(headRequest);
  beast::error_code ec;
  char chunk[65536];
  for (;;) {
    if (!buffer_.empty()) {
      const size_t used = parser.put(asio::buffer(buffer_), ec);
      buffer_.erase(0, used);
      // need_more only says that the buffered bytes end in the middle of an element; what was not
      // consumed stays in front of the next chunk.
      if (ec == http::error::need_more) ec = {};
      if (ec) return out;
      if (parser.is_done()) break;
      // The parser may stop after the header with body bytes still buffered, so they are offered
      // again before recv, which could otherwise block for data already here.
      if (used > 0) continue;
    }
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A close before any byte of an answer is no answer at all.
      if (n == 0 && parser.got_some()) {
        // A body with neither a length nor chunked coding ends where the connection closes;
        // put_eof accepts that and reports an error for a truncated one.
        parser.put_eof(ec);
        if (!ec && parser.is_done()) break;
      }
      return out;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  const auto& res = parser.get();
  // Reached only with a complete answer, so a partial one leaves the status at 0.
  out.status = res.result_int();
  for (const auto& f : res) out.headers.emplace_back(f.name_string(), f.value());
  out.body = res.body();
  out.keepAlive = res.keep_alive();
  return out;
}

HttpResponse HttpConnection::Send(const std::string& method, const std::string& target,
                                  const Headers& headers) {
  if (fd_ < 0) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  if (!WriteRaw(req)) return {};
  return Read(method == "HEAD");
}

HttpResponse Fetch(const NetNs& ns, int port, const std::string& method, const std::string& target,
                   const Headers& headers) {
  HttpConnection c(ns, port);
  return c.Send(method, target, headers);
}

}  // namespace corvane::test
