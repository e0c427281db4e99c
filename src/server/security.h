// What guards the HTTP server, from the web configuration: the TLS context
// that new connections handshake with, the users of basic authentication and
// the headers added to every answer.
//
// A SecuritySet is immutable and shared: the server takes the set in force
// from its SecuritySource at each new connection (its TLS context) and at
// each request (users, headers), so a new set takes effect for new
// connections and requests without a restart, while a connection keeps the
// context it was made with. A set marked `broken` stands for a configuration
// that could not be read: handshakes still use its (last good) TLS context,
// and every request is answered 500 until a good one is read.
//
// Thread-safety: SecuritySource::Current may be called from any thread.
#ifndef CORVANE_SERVER_SECURITY_H_
#define CORVANE_SERVER_SECURITY_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/basic_auth.h"
#include "util/beast_ssl.h"

namespace corvane::server {

struct SecuritySet {
  std::shared_ptr<asio::ssl::context> tls;  // null: plain HTTP
  // User -> bcrypt hash; null or empty: no authentication.
  std::shared_ptr<const Users> users;
  std::vector<std::pair<std::string, std::string>> headers;
  bool broken = false;
};

class SecuritySource {
 public:
  virtual ~SecuritySource() = default;
  // The set in force now; never null.
  virtual std::shared_ptr<const SecuritySet> Current() = 0;
};

}  // namespace corvane::server

#endif  // CORVANE_SERVER_SECURITY_H_
