// HttpServer: the HTTP/1.1 server of the service, on Boost.Beast.
//
// Every connection is a session driven by completion handlers on its own
// strand; a small fixed pool of threads runs them, so an idle or slow client
// costs no thread. Handlers of routes marked as scrape work run on a separate
// scrape pool and post their answer back, so a slow scrape never delays
// /healthz, accepting, or other connections; scrapes beyond the pool's size
// queue, none is refused. An answer whose body is made as it is written
// (util::BodySource) goes out a piece at a time, each piece made on the
// session's strand when the one before has been written. Keep-alive, HEAD
// answered without a body, any method on every route. Per connection the
// request header and body are bounded (431 and 413), a request framed so that
// a proxy could read it otherwise is refused (framing.h), and a client that
// stalls inside its request or idles between requests is dropped after a
// generous time-out. Failures to accept (EMFILE included) are reported and retried
// after a short back-off.
//
// With TLS on, the port speaks TLS only: a handshake comes first, bounded by
// a time-out of its own; a client whose first bytes are a plain HTTP request
// is told so in a short plain-text 400, and one that sends anything else is
// closed. With users configured, every request needs their valid
// basic-auth credentials (checked after the request steps, on a thread of its
// own: see basic_auth.h), else 401; a configuration that could not be read
// answers 500. The configured headers go with every answer.
//
// ListenAndServe blocks its calling thread; Shutdown may be called from any
// other thread, once.
#ifndef CORVANE_SERVER_HTTP_SERVER_H_
#define CORVANE_SERVER_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/request.h"
#include "server/request_counts.h"
#include "server/router.h"
#include "server/security.h"
#include "util/error.h"
#include "util/result.h"

namespace corvane::server {

struct ServerLimits {
  size_t headerLimit = 64 * 1024;
  size_t bodyLimit = 1024 * 1024;
  std::chrono::seconds readTimeout{120};      // a stalled request or an idle keep-alive
  std::chrono::seconds handshakeTimeout{10};  // a TLS handshake
  // TLS handshakes in progress at once; further connections wait, holding
  // no TLS state, until one ends. Each holds about 100 KiB meanwhile.
  size_t maxHandshakes = 256;
  int ioThreads = 2;
  int scrapeThreads = 2;
  // Requests that may wait for the next collection of a route, beyond the
  // one under way; more are answered 503 with Retry-After. 0: no bound.
  size_t maxWaitingScrapes = 0;
  // Connections one client address may hold at once; a new one beyond it is
  // closed as soon as it is accepted. 0: no cap.
  size_t maxConnectionsPerClient = 0;
};

// Work that the server runs on its I/O threads every `interval` while it
// serves, one run at a time, from the first interval after it starts serving
// until it is shut down (the check of the web configuration's files).
struct PeriodicTask {
  std::chrono::milliseconds interval{0};
  std::function<void()> run;  // empty: none
};

// Host and port of a listen address "host:port" ("[::1]:9122" for IPv6).
struct ListenAddress {
  std::string host;  // empty: every address, IPv4 and IPv6
  uint16_t port = 0;
};

// Splits and checks a listen address; failures read as a listener failure
// ("listen tcp: address 99999: invalid port").
util::Result<ListenAddress> ParseListenAddress(const std::string& address);

// What a server is made of.
struct HttpServerConfig {
  // "host:port" each, to listen on; not used when sockets are handed over.
  std::vector<std::string> addresses;
  // Listening sockets handed over (by systemd); the server owns them.
  std::vector<int> listenSockets;
  Router router;
  // Steps run ahead of authentication and the routes (the rate limit).
  std::vector<HandlerFunc> steps;
  // TLS, users and headers in force; null: plain HTTP, no authentication,
  // no headers of its own. Whether the port speaks TLS is taken from the set
  // in force when the server is built and never changes.
  std::shared_ptr<SecuritySource> security;
  // Counts every answer by route and status; null: nothing is counted.
  std::shared_ptr<RequestCounts> requestCounts;
  // Called when accepting connections starts to fail, once for a run of
  // failures; the server retries on its own. Then called with the number of
  // failures when an accept succeeds again.
  std::function<void(const util::Error&)> onAcceptError;
  std::function<void(uint64_t)> onAcceptRecovered;
  PeriodicTask periodic;
  ServerLimits limits;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerConfig config);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens a listener on every address (or takes the handed-over sockets)
  // and serves until Shutdown. Returns success once shut down, or the first
  // failure that prevented listening.
  util::Result<void> ListenAndServe();

  // Stops accepting, closes idle connections and lets requests in flight
  // finish until `deadline`. Fails with "context deadline exceeded" when some
  // were still running then; those are cut off.
  util::Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

  struct State;  // shared with the sessions

 private:
  std::unique_ptr<State> state_;
};

// The local address of a listening socket as "host:port" ("[::]:9122" for
// IPv6), for the listening line.
util::Result<std::string> SocketAddress(int fd);

}  // namespace corvane::server

#endif  // CORVANE_SERVER_HTTP_SERVER_H_
