#include "server/http_server.h"

#include <atomic>
#include <ctime>
#include <optional>
#include <thread>
#include <unordered_set>

#include "util/beast.h"
#include "util/uri.h"

namespace corvane::server {

using Tcp = asio::ip::tcp;

namespace {
class Session;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// Each connection's strand, by its concrete type: a type-erased executor costs
// several indirect calls and reference counts on every asynchronous step.
using SessionStrand = asio::strand<asio::io_context::executor_type>;
using SessionStream = beast::basic_stream<Tcp, SessionStrand>;
using SessionSocket = SessionStream::socket_type;
}  // namespace

struct HttpServer::State {
  State(Router r, std::vector<HandlerFunc> s, AcceptErrorReporter report, ServerLimits l)
      : router(std::move(r)),
        steps(std::move(s)),
        onAcceptError(std::move(report)),
        limits(l),
        ioc(l.ioThreads),
        acceptBackoff(ioc),
        scrapePool(static_cast<size_t>(l.scrapeThreads)) {}

  // Fixed after construction.
  const Router router;
  const std::vector<HandlerFunc> steps;
  const AcceptErrorReporter onAcceptError;
  const ServerLimits limits;

  std::atomic<bool> shuttingDown{false};
  std::mutex mu;
  std::condition_variable sessionsDone;
  std::unordered_set<Session*> sessions;  // guarded by mu

  // Declared after what sessions use, so that sessions still queued in the
  // io_context find it when the io_context destroys them.
  asio::io_context ioc;
  std::optional<Tcp::acceptor> acceptor;  // used on ioc threads only
  asio::steady_timer acceptBackoff;
  // Declared last, so destroyed first: its threads are joined before the
  // io_context that they post answers to goes away.
  asio::thread_pool scrapePool;
};

namespace {

using State = HttpServer::State;

// System errors in the system's lower-case wording, like every other text.
std::string ErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return util::SystemErrorText(ec.value());
  return ec.message();
}

std::string HttpDate() {
  char buf[64];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(SessionSocket socket, State* state) : stream_(std::move(socket)), state_(state) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->sessions.insert(this);
  }

  ~Session() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->sessions.erase(this);
    if (state_->sessions.empty()) state_->sessionsDone.notify_all();
  }

  void Run() {
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&Session::DoRead, shared_from_this()));
  }

  // Closes the connection when it waits for a request of which nothing has
  // arrived yet; a request in progress is left to finish.
  void CloseIfIdle() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->reading_ && !self->parser_->got_some() && self->buffer_.size() == 0) {
        self->Close();
      }
    });
  }

 private:
  void DoRead() {
    if (state_->shuttingDown) return Close();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(state_->limits.headerLimit));
    parser_->body_limit(state_->limits.bodyLimit);
    stream_.expires_after(state_->limits.readTimeout);
    reading_ = true;
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t /*bytes*/) {
    reading_ = false;
    if (ec == http::error::header_limit) {
      return WriteError(431, "431 Request Header Fields Too Large");
    }
    if (ec == http::error::body_limit) return WriteError(413, "413 Request Entity Too Large");
    if (IsMalformedRequest(ec)) return WriteError(400, "400 Bad Request");
    if (ec) return Close();  // closed, reset, timed out or cancelled
    Handle(parser_->release());
  }

  static bool IsMalformedRequest(const beast::error_code& ec) {
    return ec.category() == beast::error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message &&
           ec != http::error::short_read;
  }

  void Handle(http::request<http::string_body> req) {
    version_ = req.version();
    keepAlive_ = req.keep_alive();
    head_ = req.method() == http::verb::head;
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    auto uri = util::ParseRequestUri(r.target);
    if (!uri) return WriteError(400, "400 Bad Request");
    r.path = std::move(uri->path);
    r.accept = std::string(req[http::field::accept]);
    const auto [first, last] = req.equal_range(http::field::accept_encoding);
    for (auto it = first; it != last; ++it) r.acceptEncoding.emplace_back(it->value());
    if (auto refused = RunSteps(state_->steps, r)) return Write(std::move(*refused));
    const Route& route = state_->router.Find(r.path);
    if (route.onWriteFailure) {
      writing_ = &route;
      writingRequest_ = r;
    }
    if (!route.scrapeWork) return Write(route.handler(r));
    asio::post(state_->scrapePool, [self = shared_from_this(), r = std::move(r), &route]() mutable {
      util::HttpAnswer answer = route.handler(r);
      asio::post(self->stream_.get_executor(),
                 [self, answer = std::move(answer)]() mutable { self->Write(std::move(answer)); });
    });
  }

  void ReportWriteFailure(const beast::error_code& ec) {
    if (writing_ == nullptr) return;
    writing_->onWriteFailure(writingRequest_, util::Error(ErrorText(ec)));
  }

  void WriteError(unsigned status, std::string_view text) {
    keepAlive_ = false;
    head_ = false;
    util::HttpAnswer answer;
    answer.status = status;
    answer.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    answer.body = text;
    Write(std::move(answer));
  }

  template <typename Body>
  void FillHeader(http::response<Body>& res, const util::HttpAnswer& answer) {
    res.result(answer.status);
    res.version(version_);
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    res.set(http::field::date, HttpDate());
    res.keep_alive(keepAlive_ && !state_->shuttingDown);
  }

  void Write(util::HttpAnswer answer) {
    if (head_) {
      auto res = std::make_shared<http::response<http::empty_body>>();
      FillHeader(*res, answer);
      res->content_length(answer.body.size());
      DoWrite(res);
    } else {
      auto res = std::make_shared<http::response<http::string_body>>();
      FillHeader(*res, answer);
      res->body() = std::move(answer.body);
      res->prepare_payload();
      DoWrite(res);
    }
  }

  template <typename Response>
  void DoWrite(std::shared_ptr<Response> res) {
    const bool keepAlive = res->keep_alive();
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, keepAlive](beast::error_code ec, size_t) {
                        if (ec) self->ReportWriteFailure(ec);
                        self->writing_ = nullptr;
                        if (ec || !keepAlive) return self->Close();
                        self->DoRead();
                      });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(Tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  SessionStream stream_;
  State* const state_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool reading_ = false;
  const Route* writing_ = nullptr;  // the route whose answer is being written, if it asks
  HttpRequest writingRequest_;      // to hear of write failures, and its request
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
};

void DoAccept(State* state);

void OnAccept(State* state, beast::error_code ec, SessionSocket socket) {
  if (state->shuttingDown) return;
  if (ec) {
    // Out of descriptors or a connection reset before it was taken: report,
    // wait a little, and go on accepting.
    state->onAcceptError(util::Error("accept: " + ErrorText(ec),
                                     std::error_code(ec.value(), std::system_category())));
    state->acceptBackoff.expires_after(kAcceptBackoff);
    state->acceptBackoff.async_wait([state](beast::error_code waitEc) {
      if (!waitEc) DoAccept(state);
    });
    return;
  }
  std::make_shared<Session>(std::move(socket), state)->Run();
  DoAccept(state);
}

void DoAccept(State* state) {
  state->acceptor->async_accept(asio::make_strand(state->ioc.get_executor()),
                                [state](beast::error_code ec, SessionSocket socket) {
                                  OnAccept(state, ec, std::move(socket));
                                });
}

util::Error ListenError(const std::string& address, std::string_view op,
                        const boost::system::error_code& ec) {
  return util::Error(fmt::format("listen tcp {}: {}: {}", address, op, ErrorText(ec)),
                     std::error_code(ec.value(), std::system_category()));
}

// Resolves the host of a listen address to the endpoint to bind.
util::Result<Tcp::endpoint> ResolveEndpoint(const ListenAddress& la) {
  if (la.host.empty()) return Tcp::endpoint(Tcp::v6(), la.port);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(la.host, ec);
  if (!ec) return Tcp::endpoint(ip, la.port);
  asio::io_context ioc;
  Tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(la.host, std::to_string(la.port), ec);
  if (ec || results.empty()) {
    return util::Error(
        fmt::format("listen tcp: lookup {}: {}", la.host, ec ? ErrorText(ec) : "no such host"));
  }
  // Prefer an IPv4 address, as most resolvers list both for a name.
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint();
  }
  return results.begin()->endpoint();
}

}  // namespace

util::Result<ListenAddress> ParseListenAddress(const std::string& address) {
  ListenAddress la;
  std::string_view portText;
  if (!address.empty() && address[0] == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return util::Error(fmt::format("listen tcp: address {}: missing port in address", address));
    }
    la.host = address.substr(1, close - 1);
    portText = std::string_view(address).substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
      return util::Error(fmt::format("listen tcp: address {}: missing port in address", address));
    }
    if (address.find(':') != colon) {
      return util::Error(
          fmt::format("listen tcp: address {}: too many colons in address", address));
    }
    la.host = address.substr(0, colon);
    portText = std::string_view(address).substr(colon + 1);
  }
  uint32_t port = 0;
  bool ok = !portText.empty() && portText.size() <= 5;
  for (char c : portText) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!ok || port > 65535) {
    return util::Error(fmt::format("listen tcp: address {}: invalid port", portText));
  }
  la.port = static_cast<uint16_t>(port);
  return la;
}

HttpServer::HttpServer(std::string address, Router router, std::vector<HandlerFunc> steps,
                       AcceptErrorReporter onAcceptError, ServerLimits limits)
    : address_(std::move(address)),
      state_(std::make_shared<State>(std::move(router), std::move(steps), std::move(onAcceptError),
                                     limits)) {}

HttpServer::~HttpServer() {
  state_->shuttingDown = true;
  state_->ioc.stop();
  state_->scrapePool.join();
}

util::Result<void> HttpServer::ListenAndServe() {
  State* s = state_.get();
  if (s->shuttingDown) return {};
  auto la = ParseListenAddress(address_);
  if (!la) return la.error();
  auto endpoint = ResolveEndpoint(*la);
  if (!endpoint) return endpoint.error();

  boost::system::error_code ec;
  Tcp::acceptor acceptor(s->ioc);
  acceptor.open(endpoint->protocol(), ec);
  if (ec && la->host.empty()) {
    // No IPv6 on this host: every IPv4 address instead.
    *endpoint = Tcp::endpoint(Tcp::v4(), la->port);
    ec.clear();
    acceptor.open(endpoint->protocol(), ec);
  }
  if (ec) return ListenError(address_, "socket", ec);
  if (endpoint->protocol() == Tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(*endpoint, ec);
  if (ec) return ListenError(address_, "bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ListenError(address_, "listen", ec);
  s->acceptor.emplace(std::move(acceptor));

  auto work = asio::make_work_guard(s->ioc);
  asio::post(s->ioc, [s] {
    if (!s->shuttingDown) DoAccept(s);
  });
  std::vector<std::thread> threads;
  for (int i = 1; i < s->limits.ioThreads; ++i) threads.emplace_back([s] { s->ioc.run(); });
  s->ioc.run();
  for (auto& t : threads) t.join();
  return {};
}

util::Result<void> HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  State* s = state_.get();
  s->shuttingDown = true;
  asio::post(s->ioc, [s] {
    beast::error_code ec;
    if (s->acceptor) s->acceptor->close(ec);
    s->acceptBackoff.cancel();
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      for (Session* session : s->sessions) {
        if (auto p = session->weak_from_this().lock()) live.push_back(std::move(p));
      }
    }
    for (const auto& session : live) session->CloseIfIdle();
  });
  bool finished;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    finished = s->sessionsDone.wait_until(lock, deadline, [s] { return s->sessions.empty(); });
  }
  s->ioc.stop();
  if (!finished) return util::Error("context deadline exceeded");
  return {};
}

}  // namespace corvane::server
