// A small HTTP/1.1 client for tests, over a socket made inside a test's
// network namespace (NetNs::Connect). Reads time out after ten seconds.
#ifndef CORVANE_TESTS_SUPPORT_HTTP_CLIENT_H_
#define CORVANE_TESTS_SUPPORT_HTTP_CLIENT_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "netns.h"

namespace corvane::test {

struct HttpResponse {
  unsigned status = 0;  // 0: no answer (connection failed, closed or timed out)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keepAlive = false;

  // The first header of that name (any letter case), or "".
  std::string Header(const std::string& name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One keep-alive connection.
class HttpConnection {
 public:
  // From the IPv4 address `source` when given (NetNs::Connect).
  HttpConnection(const NetNs& ns, int port, const std::string& source = "");
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  HttpResponse Send(const std::string& method, const std::string& target,
                    const Headers& headers = {});
  // Writes raw bytes; false when the connection is gone.
  bool WriteRaw(const std::string& bytes);
  // Reads one answer (after WriteRaw).
  HttpResponse Read(bool headRequest = false);

 private:
  int fd_ = -1;
  std::string buffer_;  // bytes read beyond the last answer
};

// Sends one request on a fresh connection.
HttpResponse Fetch(const NetNs& ns, int port, const std::string& method, const std::string& target,
                   const Headers& headers = {});

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_HTTP_CLIENT_H_
