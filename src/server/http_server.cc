#include "server/http_server.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "server/answer_head.h"
#include "server/basic_auth.h"
#include "server/connection_memory.h"
#include "server/error_answer.h"
#include "server/framing.h"
#include "util/beast_ssl.h"
#include "util/mutex.h"
#include "util/uri.h"

namespace corvane::server {

using Tcp = asio::ip::tcp;

namespace {

constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// How long a closing TLS connection waits for the client's close_notify.
constexpr auto kTlsShutdownWait = std::chrono::milliseconds(500);

// Each connection's strand, by its concrete type: a type-erased executor costs
// several indirect calls and reference counts on every asynchronous step.
using SessionStrand = asio::strand<asio::io_context::executor_type>;
// The bare socket, not beast::basic_stream: that one arms and cancels a timer
// around every read and write, each cancellation one more handler through the
// strand; a session keeps one lazy deadline instead (Session::Arm).
using PlainStream = asio::basic_stream_socket<Tcp, SessionStrand>;
using TlsStream = beast::ssl_stream<PlainStream>;
using SessionSocket = PlainStream;
using Clock = std::chrono::steady_clock;
using SessionTimer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, SessionStrand>;

// What the server needs of a session of either kind.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // The session, while something still holds it.
  virtual std::shared_ptr<SessionBase> Lock() = 0;
  // Closes the connection when it waits for a request of which nothing has
  // arrived yet; a request in progress is left to finish.
  virtual void CloseIfIdle() = 0;
};

// An answer's head and body as one buffer sequence. Not a std::array: Asio
// writes one of those as a pair whose first buffer stays, empty, once the head
// is out, and Beast's ssl_stream then sends nothing and async_write ends there,
// without the body.
struct HeadAndBody {
  // NOLINTBEGIN(readability-identifier-naming): the names Asio looks for
  using value_type = asio::const_buffer;
  using const_iterator = const asio::const_buffer*;
  const_iterator begin() const { return parts.data(); }
  const_iterator end() const { return parts.data() + parts.size(); }
  // NOLINTEND(readability-identifier-naming)
  std::array<asio::const_buffer, 2> parts;
};

// async_write's completion condition: offers the kernel all that is left at
// each write, as Beast's serializer did (transfer_all caps a write at 64 KiB:
// a scrape of megabytes would take one system call per 64 KiB).
size_t WholeWrites(const beast::error_code& ec, size_t /*written*/) {
  return ec ? 0 : std::numeric_limits<size_t>::max();
}

// A completion handler whose operation state Asio and Beast allocate in
// connection memory (through the handler's associated allocator), not on
// the heap: the operations an idle connection keeps pending would otherwise
// sit between Asio's socket states there and keep their pages after close.
template <typename Handler>
class InConnectionMemory {
 public:
  // NOLINTNEXTLINE(readability-identifier-naming): the name Asio looks for
  using allocator_type = ConnectionAllocator<void>;

  InConnectionMemory(Handler h, ConnectionMemory* memory)
      : handler_(std::move(h)), allocator_(memory) {}

  // NOLINTNEXTLINE(readability-identifier-naming): the name Asio calls
  allocator_type get_allocator() const noexcept { return allocator_; }

  template <typename... Args>
  void operator()(Args&&... args) {
    handler_(std::forward<Args>(args)...);
  }

 private:
  Handler handler_;
  allocator_type allocator_;
};

// An accepted TLS connection that waits for a handshake slot: a bare socket,
// so that it holds no TLS stream's buffers meanwhile.
struct ParkedConnection {
  SessionSocket socket;
  std::string client;
  bool counted;
};

// A listening socket and the timer of its back-off after a failed accept.
struct Listener {
  explicit Listener(Tcp::acceptor a) : acceptor(std::move(a)), backoff(acceptor.get_executor()) {}
  Tcp::acceptor acceptor;
  asio::steady_timer backoff;
  uint64_t failures = 0;  // accepts failed since the last one that succeeded
};

}  // namespace

// What the server and its sessions share. Sessions hold a plain pointer to
// it: they live only as long as the io_context, or a check of the bcrypt
// thread, holds them, and both go before the state does.
//
// Members are declared in the order that makes their destruction safe, and
// destroyed in the reverse:
//   scrapePool  its threads joined first (~HttpServer): they post answers to
//               the sessions' strands;
//   auth        the bcrypt thread joined and every check still waiting
//               answered, each answer posted to its session's strand in the
//               stopped io_context, which still exists;
//   collections the requests still waiting for a collection, and with them
//               their sessions;
//   listeners   the acceptors;
//   periodicTimer  its handler holds only a pointer to the state;
//   ioc         destroying it destroys the handlers still queued and the
//               sessions they hold, each of which takes mu to leave `sessions`;
//   mu, sessionsDone, sessions, the connection memory the sessions lived
//   in, then the fixed configuration.
struct HttpServer::State {
  explicit State(HttpServerConfig c)
      : addresses(std::move(c.addresses)),
        handedOver(std::move(c.listenSockets)),
        router(std::move(c.router)),
        steps(std::move(c.steps)),
        security(std::move(c.security)),
        tls(security != nullptr && security->Current()->tls != nullptr),
        requestCounts(std::move(c.requestCounts)),
        onAcceptError(std::move(c.onAcceptError)),
        onAcceptRecovered(std::move(c.onAcceptRecovered)),
        periodic(std::move(c.periodic)),
        limits(c.limits),
        ioc(limits.ioThreads),
        periodicTimer(asio::make_strand(ioc)),
        scrapePool(static_cast<size_t>(limits.scrapeThreads)) {
    for (const Route& route : router.Routes()) {
      if (!route.collect) continue;
      collections.emplace(&route, std::make_unique<CollectionQueue>(
                                      route.collect,
                                      [this](std::function<void()> work) {
                                        asio::post(scrapePool, std::move(work));
                                      },
                                      limits.maxWaitingScrapes));
    }
  }

  // Fixed after construction.
  const std::vector<std::string> addresses;
  const std::vector<int> handedOver;
  const Router router;
  const std::vector<HandlerFunc> steps;
  const std::shared_ptr<SecuritySource> security;
  const bool tls;                                      // whether the port speaks TLS
  const std::shared_ptr<RequestCounts> requestCounts;  // may be null
  const std::function<void(const util::Error&)> onAcceptError;
  const std::function<void(uint64_t)> onAcceptRecovered;
  const PeriodicTask periodic;
  const ServerLimits limits;

  // The sessions and their buffers; outlives every session (see above).
  ConnectionMemory memory;

  // Counts a new connection of `client`; false, and nothing counted, when the
  // client already holds as many as its cap allows.
  bool CountConnection(const std::string& client) {
    util::MutexLock lock(&mu);
    size_t& held = connectionsOf[client];
    if (held >= limits.maxConnectionsPerClient) {
      if (held == 0) connectionsOf.erase(client);
      return false;
    }
    ++held;
    return true;
  }

  void ForgetConnection(const std::string& client) REQUIRES(mu) {
    const auto it = connectionsOf.find(client);
    if (it != connectionsOf.end() && --it->second == 0) connectionsOf.erase(it);
  }

  std::atomic<bool> shuttingDown{false};
  util::Mutex mu;
  util::CondVar sessionsDone;
  std::unordered_set<SessionBase*> sessions GUARDED_BY(mu);
  // Connections held per client address, when they are capped.
  std::unordered_map<std::string, size_t> connectionsOf GUARDED_BY(mu);
  // TLS handshakes in progress, and the connections waiting for one beyond
  // limits.maxHandshakes, as bare sockets.
  size_t handshakes GUARDED_BY(mu) = 0;
  std::deque<ParkedConnection> parked GUARDED_BY(mu);
  // The most sessions since memory was last given back.
  size_t sessionsPeak GUARDED_BY(mu) = 0;

  asio::io_context ioc;
  asio::steady_timer periodicTimer;                  // on a strand of its own: runs never overlap
  std::vector<std::unique_ptr<Listener>> listeners;  // used on ioc threads only
  // One per route of shared collections; fixed after construction.
  std::map<const Route*, std::unique_ptr<CollectionQueue>> collections;
  BasicAuth auth;  // its own thread; used only when users are configured
  // Declared last, so destroyed first: its threads are joined before the
  // io_context that they post answers to goes away.
  asio::thread_pool scrapePool;
};

namespace {

using State = HttpServer::State;

// Gives a handshake slot back, starting the connection that waited longest
// for one.
void FinishHandshake(State* state);

// Sessions that, once all but a quarter of them are gone, make the memory
// they freed worth giving back to the system.
constexpr size_t kTrimAfterSessions = 256;

// System errors in the system's lower-case wording, like every other text.
std::string ErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return util::SystemErrorText(ec.value());
  return ec.message();
}

// One connection, plain or TLS, driven by completion handlers on its strand.
template <typename Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  // A TLS session keeps the context it was made with for its whole life: the
  // context holds the verification callback the connection uses.
  // `client` is the peer's address, counted against its cap by the caller
  // when `counted`.
  Session(SessionSocket socket, State* state, std::shared_ptr<asio::ssl::context> tls,
          std::string client, bool counted)
      : tls_(std::move(tls)),
        stream_(MakeStream(std::move(socket), tls_.get())),
        timer_(Lowest().get_executor()),
        state_(state),
        client_(std::move(client)),
        counted_(counted),
        buffer_(ConnectionAllocator<char>(&state->memory)) {
    util::MutexLock lock(&state_->mu);
    state_->sessions.insert(this);
    state_->sessionsPeak = std::max(state_->sessionsPeak, state_->sessions.size());
  }

  ~Session() override {
    if (handshakeSlot_) FinishHandshake(state_);
    bool trim = false;
    {
      util::MutexLock lock(&state_->mu);
      if (counted_) state_->ForgetConnection(client_);
      state_->sessions.erase(this);
      if (state_->sessions.empty()) state_->sessionsDone.SignalAll();
      // After a burst the allocator keeps the freed memory of its
      // connections: given back once the count has fallen to a quarter.
      size_t& peak = state_->sessionsPeak;
      if (peak >= kTrimAfterSessions && state_->sessions.size() * 4 <= peak) {
        peak = state_->sessions.size();
        trim = true;
      }
    }
    if (trim) malloc_trim(0);
  }

  // Set when the session took a handshake slot (OnAccept); given back when
  // the handshake ends.
  void HoldsHandshakeSlot() { handshakeSlot_ = true; }

  void Run() {
    if constexpr (kTls) {
      asio::dispatch(stream_.get_executor(),
                     beast::bind_front_handler(&Session::DoHandshake, this->shared_from_this()));
    } else {
      asio::dispatch(stream_.get_executor(),
                     beast::bind_front_handler(&Session::DoRead, this->shared_from_this()));
    }
  }

  // Null once the last reference is gone, although the destructor may still be waiting for the
  // mutex to take the session out of the set.
  std::shared_ptr<SessionBase> Lock() override { return this->weak_from_this().lock(); }

  // Tests on the strand, where the fields cannot change meanwhile. got_some tells of bytes the
  // parser has taken, buffer_ of bytes it has not, such as the start of a pipelined request.
  // Closing aborts the pending read, and OnRead then starts nothing new.
  void CloseIfIdle() override {
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->reading_ && !self->parser_->got_some() && self->buffer_.size() == 0) {
        self->CloseSocket();
      }
    });
  }

 private:
  static Stream MakeStream(SessionSocket socket, asio::ssl::context* tls) {
    if constexpr (kTls) {
      return Stream(std::move(socket), *tls);
    } else {
      return Stream(std::move(socket));
    }
  }

  PlainStream& Lowest() { return beast::get_lowest_layer(stream_); }

  template <typename Handler>
  InConnectionMemory<Handler> InMemory(Handler h) {
    return InConnectionMemory<Handler>(std::move(h), &state_->memory);
  }

  // The I/O that starts now must be over within `limit`, else the connection
  // is closed. Moving the deadline later, as every request does, only stores
  // it: the timer's wait, when it ends, looks at the deadline then and waits
  // again for what is left. Only a deadline earlier than the wait's end (the
  // TLS close) restarts the wait.
  void Arm(Clock::duration limit) {
    deadline_ = Clock::now() + limit;
    if (!timerWaiting_ || deadline_ < timerExpiry_) Wait();
  }

  // No I/O in progress (a handler computes the answer): no time limit.
  void Disarm() { deadline_ = Clock::time_point::max(); }

  void Wait() {
    timerExpiry_ = deadline_;
    timerWaiting_ = true;
    timer_.expires_at(deadline_);  // a wait still pending ends with operation_aborted
    timer_.async_wait(InMemory([weak = this->weak_from_this()](beast::error_code ec) {
      if (ec) return;  // restarted, or the session is going away
      if (auto self = weak.lock()) self->OnTimer();
    }));
  }

  void OnTimer() {
    timerWaiting_ = false;
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) return Wait();
    // The operation in progress ends with an error, and the session with it.
    timedOut_ = true;
    beast::error_code ec;
    Lowest().close(ec);
  }

  void DoHandshake() {
    if (state_->shuttingDown) {
      EndHandshake();
      return CloseSocket();
    }
    // A handshake is a few round trips: one that stalls is dropped long before
    // a stalled request would be, since each holds OpenSSL's buffers.
    Arm(state_->limits.handshakeTimeout);
    stream_.async_handshake(
        asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
          self->EndHandshake();
          if (IsPlainHttp(ec)) return self->RefusePlainHttp();
          if (ec) return self->CloseSocket();  // garbage, a bad certificate, a time-out
          self->handshaken_ = true;
          self->DoRead();
        });
  }

  void EndHandshake() {
    if (!handshakeSlot_) return;
    handshakeSlot_ = false;
    FinishHandshake(state_);
  }

  // OpenSSL's verdict on a first record that begins like an HTTP request.
  static bool IsPlainHttp(const beast::error_code& ec) {
    return ec.category() == asio::error::get_ssl_category() &&
           ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST;
  }

  // Says so in plain HTTP on the bare socket, then closes.
  void RefusePlainHttp() {
    Arm(kTlsShutdownWait);
    asio::async_write(
        Lowest(), asio::buffer(kPlainHttpOnTlsPort),
        [self = this->shared_from_this()](beast::error_code, size_t) { self->CloseSocket(); });
  }

  void DoRead() {
    if (state_->shuttingDown) return Close();
    if (state_->requestCounts) route_ = state_->requestCounts->Other();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(state_->limits.headerLimit));
    parser_->body_limit(state_->limits.bodyLimit);
    Arm(state_->limits.readTimeout);
    reading_ = true;
    http::async_read(
        stream_, buffer_, *parser_,
        InMemory(beast::bind_front_handler(&Session::OnRead, this->shared_from_this())));
  }

  void OnRead(beast::error_code ec, size_t /*bytes*/) {
    reading_ = false;
    Disarm();
    if (ec == http::error::header_limit) {
      return WriteError(431);
    }
    if (ec == http::error::body_limit) return WriteError(413);
    if (IsMalformedRequest(ec)) return WriteError(400);
    if (ec) return CloseSocket();  // closed, reset, timed out or cancelled
    Handle(parser_->release());
  }

  // Parser errors have Beast's HTTP category, taken here from a sample value. The three exceptions
  // mean that the stream ended, between requests or within one. Success has another category and
  // gives false.
  static bool IsMalformedRequest(const beast::error_code& ec) {
    return ec.category() == beast::error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message &&
           ec != http::error::short_read;
  }

  void Handle(http::request<http::string_body> req) {
    version_ = req.version();
    keepAlive_ = req.keep_alive();
    head_ = req.method() == http::verb::head;
    if (const unsigned refused = FramingProblem(FramingOf(req))) return WriteError(refused);
    if (state_->security) security_ = state_->security->Current();
    HttpRequest r;
    r.client = client_;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    auto uri = util::ParseRequestUri(r.target);
    if (!uri) return WriteError(400);
    r.path = std::move(uri->path);
    if (state_->requestCounts) route_ = state_->requestCounts->RouteOf(r.path);
    r.accept = std::string(req[http::field::accept]);
    const auto [first, last] = req.equal_range(http::field::accept_encoding);
    for (auto it = first; it != last; ++it) r.acceptEncoding.emplace_back(it->value());
    if (auto refused = RunSteps(state_->steps, r)) return Write(std::move(*refused));
    if (security_ == nullptr) return Dispatch(std::move(r));
    // The reason of a configuration that could not be read is in the log only.
    if (security_->broken) return Write(ErrorAnswer(500));
    if (security_->users == nullptr || security_->users->empty()) return Dispatch(std::move(r));
    const beast::string_view authorization = req[http::field::authorization];
    state_->auth.Check(
        security_->users, std::string_view(authorization.data(), authorization.size()),
        [self = this->shared_from_this(), r = std::move(r)](BasicAuth::Verdict verdict) mutable {
          asio::post(self->stream_.get_executor(), [self, r = std::move(r), verdict]() mutable {
            self->OnAuthenticated(std::move(r), verdict);
          });
        });
  }

  void OnAuthenticated(HttpRequest r, BasicAuth::Verdict verdict) {
    switch (verdict) {
      case BasicAuth::Verdict::kAllowed:
        return Dispatch(std::move(r));
      case BasicAuth::Verdict::kRefused: {
        util::HttpAnswer answer = ErrorAnswer(401);
        // RFC 7617 requires the realm; browsers show it in their login prompt.
        answer.headers.emplace_back("WWW-Authenticate", kBasicChallenge);
        return Write(std::move(answer));
      }
      case BasicAuth::Verdict::kBusy:
        return Write(ErrorAnswer(429));
    }
  }

  void Dispatch(HttpRequest r) {
    const Route& route = state_->router.Find(r.path);
    if (route.onWriteFailure) {
      writing_ = &route;
      writingRequest_ = r;
    }
    if (route.collect) return WaitForCollection(route, std::move(r));
    if (!route.scrapeWork) return Write(route.handler(r));
    asio::post(
        state_->scrapePool, [self = this->shared_from_this(), r = std::move(r), &route]() mutable {
          util::HttpAnswer answer = route.handler(r);
          asio::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
            self->Write(std::move(answer));
          });
        });
  }

  // The request joins the next collection of its route. Meanwhile the socket
  // is watched, so that a client that resets its connection costs no work.
  void WaitForCollection(const Route& route, HttpRequest r) {
    auto waiter = std::make_shared<CollectionWaiter>();
    waiter->request = std::move(r);
    waiter->answered = [self = this->shared_from_this()](util::HttpAnswer answer) {
      asio::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
        self->OnCollected(std::move(answer));
      });
    };
    waiter->dropped = [self = this->shared_from_this()] {
      asio::post(self->stream_.get_executor(), [self] {
        self->waiting_.reset();
        self->CloseSocket();
      });
    };
    switch (state_->collections.at(&route)->Add(waiter)) {
      case CollectionQueue::Added::kQueued:
        break;
      case CollectionQueue::Added::kFull: {
        util::HttpAnswer busy = ErrorAnswer(503);
        busy.headers.emplace_back("Retry-After", "1");
        return Write(std::move(busy));
      }
      case CollectionQueue::Added::kClosed:
        return CloseSocket();
    }
    waiting_ = std::move(waiter);
    WatchForReset();
  }

  void WatchForReset() {
    Lowest().async_wait(Tcp::socket::wait_read,
                        InMemory([self = this->shared_from_this()](beast::error_code ec) {
                          if (!ec) self->OnReadableWhileWaiting();
                        }));
  }

  // The socket became readable while the request waits for its collection: a
  // reset or a failure drops the request; the end of the client's sending
  // (a half-close) or bytes of a next request leave it waiting.
  void OnReadableWhileWaiting() {
    if (waiting_ == nullptr) return;
    char byte;
    const ssize_t n = ::recv(Lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return WatchForReset();
    }
    if (n < 0) {
      waiting_->gone = true;
      waiting_.reset();
      CloseSocket();
    }
  }

  void OnCollected(util::HttpAnswer answer) {
    if (waiting_ == nullptr) return;  // closed meanwhile
    waiting_.reset();
    // Ends the watch; nothing else is in progress on the socket now.
    beast::error_code ec;
    Lowest().cancel(ec);
    Write(std::move(answer));
  }

  void ReportWriteFailure(const beast::error_code& ec) {
    if (writing_ == nullptr) return;
    writing_->onWriteFailure(writingRequest_, util::Error(ErrorText(ec)));
  }

  // A refusal after which the connection is closed.
  void WriteError(unsigned status) {
    keepAlive_ = false;
    head_ = false;
    if (state_->security) security_ = state_->security->Current();
    Write(ErrorAnswer(status));
  }

  void Write(util::HttpAnswer answer) {
    if (state_->requestCounts) state_->requestCounts->Count(route_, answer.status);
    answerHead_.Build({.version = version_,
                       .status = answer.status,
                       .headers = &answer.headers,
                       .extra = security_ != nullptr ? &security_->headers : nullptr,
                       .date = HttpDate(),
                       .keepAlive = keepAlive_ && !state_->shuttingDown,
                       .contentLength = answer.source != nullptr   ? answer.source->Size()
                                        : answer.shared != nullptr ? answer.shared->size()
                                                                   : answer.body.size()});
    // HEAD: the length of the body that GET would have, without it.
    std::string_view body = answerBody_;
    if (head_) {
      answerBody_.clear();
      body = {};
    } else if (answer.shared != nullptr) {
      sharedBody_ = std::move(answer.shared);
      body = *sharedBody_;
    } else if (answer.source != nullptr) {
      // A body made while it is written: its first piece goes with the head.
      bodySource_ = std::move(answer.source);
      bodySource_->Next(&answerBody_);
    } else {
      answerBody_ = std::move(answer.body);
    }
    if (sharedBody_ == nullptr) body = answerBody_;
    const bool keepAlive = answerHead_.KeepAlive();
    // A client that stops reading its answer is dropped like one that stalls
    // in its request.
    Arm(state_->limits.readTimeout);
    const HeadAndBody bytes{{asio::buffer(answerHead_.Bytes()), asio::buffer(body)}};
    asio::async_write(stream_, bytes, WholeWrites, InMemory(WhenWritten(keepAlive)));
  }

  auto WhenWritten(bool keepAlive) {
    return [self = this->shared_from_this(), keepAlive](beast::error_code ec, size_t) {
      self->OnWritten(ec, keepAlive);
    };
  }

  // After a write of the answer: its next piece, if its body is made as it is
  // written, else what follows the answer.
  void OnWritten(beast::error_code ec, bool keepAlive) {
    if (!ec && bodySource_ != nullptr) {
      bodySource_->Next(&answerBody_);
      if (!answerBody_.empty()) {
        Arm(state_->limits.readTimeout);
        asio::async_write(stream_, asio::buffer(answerBody_), WholeWrites,
                          InMemory(WhenWritten(keepAlive)));
        return;
      }
    }
    // Not kept past its write: a scrape's body is megabytes, and a source
    // holds what it is made from.
    std::string().swap(answerBody_);
    bodySource_.reset();
    sharedBody_.reset();
    if (ec && timedOut_) ec = beast::error::timeout;
    if (ec) ReportWriteFailure(ec);
    writing_ = nullptr;
    if (ec) return CloseSocket();
    if (!keepAlive) return Close();
    DoRead();
  }

  // The end of a connection after an answer: TLS says so with close_notify,
  // waiting briefly for the client's own.
  void Close() {
    if constexpr (kTls) {
      if (handshaken_) {
        Arm(kTlsShutdownWait);
        stream_.async_shutdown(
            [self = this->shared_from_this()](beast::error_code) { self->CloseSocket(); });
        return;
      }
    }
    CloseSocket();
  }

  void CloseSocket() {
    beast::error_code ec;
    Lowest().shutdown(Tcp::socket::shutdown_send, ec);
    Lowest().close(ec);
    timer_.cancel();
  }

  const std::shared_ptr<asio::ssl::context> tls_;  // before the stream that uses it
  Stream stream_;
  SessionTimer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // of the I/O in progress
  Clock::time_point timerExpiry_;                          // of the timer's wait
  bool timerWaiting_ = false;
  bool timedOut_ = false;
  AnswerHead answerHead_;                          // of the answer being written
  std::string answerBody_;                         // and its body, or the piece of it being written
  std::shared_ptr<util::BodySource> bodySource_;   // the rest of a body made as it goes
  std::shared_ptr<const std::string> sharedBody_;  // a body shared with other answers
  State* const state_;
  const std::string client_;  // the peer's address
  const bool counted_;        // against the cap of connections per client
  // In connection memory, as the session itself (connection_memory.h).
  beast::basic_flat_buffer<ConnectionAllocator<char>> buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<const SecuritySet> security_;  // the set of the request being answered
  bool reading_ = false;
  bool handshaken_ = false;
  bool handshakeSlot_ = false;                 // one of the limited handshakes in progress
  std::shared_ptr<CollectionWaiter> waiting_;  // the request waiting for its collection
  const Route* writing_ = nullptr;  // the route whose answer is being written, if it asks
  HttpRequest writingRequest_;      // to hear of write failures, and its request
  size_t route_ = 0;                // of the request being answered, for the request counts
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
};

void DoAccept(State* state, Listener* listener);

// A TLS session for the connection when a handshake slot is free, else the
// connection waits, a bare socket, until one is.
void StartTlsSession(State* state, ParkedConnection c) {
  {
    util::MutexLock lock(&state->mu);
    if (state->handshakes >= state->limits.maxHandshakes) {
      state->parked.push_back(std::move(c));
      return;
    }
    ++state->handshakes;
  }
  // The TLS set in force now is the one this connection keeps.
  auto session = std::allocate_shared<Session<TlsStream>>(
      ConnectionAllocator<Session<TlsStream>>(&state->memory), std::move(c.socket), state,
      state->security->Current()->tls, std::move(c.client), c.counted);
  session->HoldsHandshakeSlot();
  session->Run();
}

void FinishHandshake(State* state) {
  std::optional<ParkedConnection> next;
  {
    util::MutexLock lock(&state->mu);
    --state->handshakes;
    if (state->parked.empty() || state->shuttingDown) return;
    next.emplace(std::move(state->parked.front()));
    state->parked.pop_front();
  }
  StartTlsSession(state, std::move(*next));
}

void OnAccept(State* state, Listener* listener, beast::error_code ec, SessionSocket socket) {
  if (state->shuttingDown) return;
  if (ec) {
    // Out of descriptors or a connection reset before it was taken: report
    // the first of a run of failures, wait a little, and go on accepting.
    if (listener->failures++ == 0 && state->onAcceptError) {
      state->onAcceptError(util::Error("accept: " + ErrorText(ec),
                                       std::error_code(ec.value(), std::system_category())));
    }
    listener->backoff.expires_after(kAcceptBackoff);
    listener->backoff.async_wait([state, listener](beast::error_code waitEc) {
      if (!waitEc) DoAccept(state, listener);
    });
    return;
  }
  if (listener->failures > 0) {
    if (state->onAcceptRecovered) state->onAcceptRecovered(listener->failures);
    listener->failures = 0;
  }
  beast::error_code peerEc;
  const Tcp::endpoint peer = socket.remote_endpoint(peerEc);
  std::string client = peerEc ? std::string() : peer.address().to_string();
  const bool counted = state->limits.maxConnectionsPerClient > 0;
  if (counted && !state->CountConnection(client)) {
    // Over its cap: closed at once, before any byte is read.
    beast::error_code closeEc;
    socket.close(closeEc);
    return DoAccept(state, listener);
  }
  // An answer goes out in more than one write (TLS records, the pieces of a
  // large body): without this the kernel holds a write's short tail until
  // the client acknowledges the last one, which it delays by up to 40 ms.
  beast::error_code noDelay;
  socket.set_option(Tcp::no_delay(true), noDelay);
  if (state->tls) {
    StartTlsSession(state, ParkedConnection{std::move(socket), std::move(client), counted});
  } else {
    std::allocate_shared<Session<PlainStream>>(
        ConnectionAllocator<Session<PlainStream>>(&state->memory), std::move(socket), state,
        nullptr, std::move(client), counted)
        ->Run();
  }
  DoAccept(state, listener);
}

// Runs the periodic task at every interval until shutdown; on the timer's strand.
void SchedulePeriodic(State* s) {
  if (s->shuttingDown) return;
  s->periodicTimer.expires_after(s->periodic.interval);
  s->periodicTimer.async_wait([s](beast::error_code ec) {
    if (ec || s->shuttingDown) return;
    s->periodic.run();
    SchedulePeriodic(s);
  });
}

// Each socket is created on a strand of its own, so one session's handlers do not overlap while
// different sessions run on several io threads.
void DoAccept(State* state, Listener* listener) {
  listener->acceptor.async_accept(asio::make_strand(state->ioc.get_executor()),
                                  [state, listener](beast::error_code ec, SessionSocket socket) {
                                    OnAccept(state, listener, ec, std::move(socket));
                                  });
}

util::Error ListenError(const std::string& address, std::string_view op,
                        const boost::system::error_code& ec) {
  return util::Error(fmt::format("listen tcp {}: {}: {}", address, op, ErrorText(ec)),
                     std::error_code(ec.value(), std::system_category()));
}

// Resolves the host of a listen address to the endpoint to bind.
util::Result<Tcp::endpoint> ResolveEndpoint(const ListenAddress& la) {
  // No host means every address: Listen turns v6_only off, so this one IPv6 socket takes IPv4
  // connections too.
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

// Splits the text without resolving anything. "[::1]:9100" gives host "::1" and port 9100; ":9100"
// gives an empty host, which stands for every address; "::1:80" is refused, as its port cannot be
// told from the address without brackets.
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
  // At most five digits, so the value stays below 100000 and cannot overflow; "70000" passes the
  // loop and is refused by the range test. Port 0 is accepted, and bind then lets the system
  // choose.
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

HttpServer::HttpServer(HttpServerConfig config)
    : state_(std::make_unique<State>(std::move(config))) {}

HttpServer::~HttpServer() {
  state_->shuttingDown = true;
  for (const auto& [route, queue] : state_->collections) queue->Close();
  state_->ioc.stop();
  // A collection under way finishes; nothing queued behind it starts.
  state_->scrapePool.stop();
  state_->scrapePool.join();
}

namespace {

// The listener of one configured address.
util::Result<Tcp::acceptor> Listen(State* s, const std::string& address) {
  auto la = ParseListenAddress(address);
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
  if (ec) return ListenError(address, "socket", ec);
  if (endpoint->protocol() == Tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(*endpoint, ec);
  if (ec) return ListenError(address, "bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ListenError(address, "listen", ec);
  return acceptor;
}

// A listening socket handed over, as an acceptor.
util::Result<Tcp::acceptor> Adopt(State* s, int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  // assign needs the socket's protocol, which is read from the descriptor itself. Once it
  // succeeds, the acceptor owns fd and closes it.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return util::SystemError(errno, "handed-over socket");
  }
  boost::system::error_code ec;
  Tcp::acceptor acceptor(s->ioc);
  acceptor.assign(addr.ss_family == AF_INET6 ? Tcp::v6() : Tcp::v4(), fd, ec);
  if (ec) return util::Error("handed-over socket: " + ErrorText(ec));
  return acceptor;
}

}  // namespace

util::Result<std::string> SocketAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return util::SystemError(errno, "getsockname");
  }
  Tcp::endpoint endpoint;
  // Keeps the copy below within the endpoint's storage, which is smaller than sockaddr_storage.
  if (length > endpoint.capacity()) return util::Error("getsockname: not a TCP socket");
  std::memcpy(endpoint.data(), &addr, length);
  endpoint.resize(length);
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

util::Result<void> HttpServer::ListenAndServe() {
  State* s = state_.get();
  if (s->shuttingDown) return {};
  for (const std::string& address :
       s->handedOver.empty() ? s->addresses : std::vector<std::string>{}) {
    auto acceptor = Listen(s, address);
    if (!acceptor) return acceptor.error();
    s->listeners.push_back(std::make_unique<Listener>(std::move(*acceptor)));
  }
  for (int fd : s->handedOver) {
    auto acceptor = Adopt(s, fd);
    if (!acceptor) return acceptor.error();
    s->listeners.push_back(std::make_unique<Listener>(std::move(*acceptor)));
  }

  auto work = asio::make_work_guard(s->ioc);
  asio::post(s->ioc, [s] {
    if (s->shuttingDown) return;
    for (const auto& listener : s->listeners) DoAccept(s, listener.get());
  });
  if (s->periodic.run) asio::post(s->periodicTimer.get_executor(), [s] { SchedulePeriodic(s); });
  std::vector<std::thread> threads;
  for (int i = 1; i < s->limits.ioThreads; ++i) threads.emplace_back([s] { s->ioc.run(); });
  s->ioc.run();
  for (auto& t : threads) t.join();
  return {};
}

util::Result<void> HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  State* s = state_.get();
  s->shuttingDown = true;
  // Requests whose collection has not started are closed without an answer;
  // those of a collection under way are in flight, and have until the deadline.
  for (const auto& [route, queue] : s->collections) queue->Close();
  asio::post(s->ioc, [s] {
    beast::error_code ec;
    for (const auto& listener : s->listeners) {
      listener->acceptor.close(ec);
      listener->backoff.cancel();
    }
    asio::post(s->periodicTimer.get_executor(), [s] { s->periodicTimer.cancel(); });
    std::vector<std::shared_ptr<SessionBase>> live;
    {
      util::MutexLock lock(&s->mu);
      for (SessionBase* session : s->sessions) {
        if (auto p = session->Lock()) live.push_back(std::move(p));
      }
    }
    for (const auto& session : live) session->CloseIfIdle();
  });
  bool finished;
  {
    util::MutexLock lock(&s->mu);
    finished = s->sessionsDone.WaitUntil(&s->mu, deadline, [s] {
      s->mu.AssertHeld();
      return s->sessions.empty();
    });
  }
  s->ioc.stop();
  if (!finished) return util::Error("context deadline exceeded");
  return {};
}

}  // namespace corvane::server
