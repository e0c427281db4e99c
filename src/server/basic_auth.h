// Basic authentication: the Authorization header decoded, and the password
// checked against the user's bcrypt hash.
//
// A bcrypt check costs tens of milliseconds of one core on purpose, so it
// never runs on the caller's thread: BasicAuth owns one thread that checks one
// password at a time, and a request waiting for its check holds no thread, it
// is answered through a callback. At most `maxWaiting` checks wait for that
// thread; beyond them a check is answered kBusy at once, so a flood of wrong
// passwords costs at most one core and a bounded queue. Successes are
// remembered (user, hash and a salted SHA-256 digest of the password, never
// the password), so a scraper that sends the same credentials with every
// request costs one bcrypt run, not one per scrape. An unknown user is checked
// against a fixed dummy hash of the usual cost, so the time of an answer does
// not tell which users exist. The thread, the work area and the digest salt
// are set up by the first check that has users to check against, so that a
// server without basic auth pays nothing for it.
//
//   BasicAuth auth;
//   auth.Check(users, authorizationHeader, [](BasicAuth::Verdict v) {
//     // kAllowed: go on; kRefused: 401; kBusy: 503 or 429, no check was made
//   });
//
// Thread-safety: DecodeBasicAuthorization and UserProblem are pure functions.
// Check and BcryptRuns may be called from any number of threads at once; the
// object must outlive those calls (not the callbacks it has yet to make: the
// destructor answers every check still waiting).
#ifndef CORVANE_SERVER_BASIC_AUTH_H_
#define CORVANE_SERVER_BASIC_AUTH_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "util/mutex.h"

struct crypt_data;  // libxcrypt's work area, kept out of this header

namespace corvane::server {

// User name -> bcrypt hash ($2a$, $2b$ or $2y$), as the web configuration
// gives them. A new configuration replaces the map whole.
using Users = std::map<std::string, std::string>;

// Why `user` could never log in with `hash`, or "": a name with ':', which
// Basic authentication cannot send, or a hash that is not a bcrypt hash
// ($2a$, $2b$ or $2y$, cost 4 to 31) that crypt can check a password against.
// The texts never hold the hash. The one judge of a user: the web
// configuration's users are checked with it, and Check takes a user whose
// entry fails it for an unknown one.
std::string UserProblem(std::string_view user, const std::string& hash);

struct Credentials {
  std::string user;
  std::string password;
};

// Authorization header values longer than this are refused unread.
inline constexpr size_t kMaxAuthorizationBytes = 4096;

// The user and password of an Authorization header value "Basic <token>": the
// scheme in any letter case, one or more spaces or tabs, then the standard
// base64 (RFC 4648, with padding, unused bits zero) of "user:password"; the
// password is everything after the first ':'. Spaces and tabs around the whole
// value are ignored. Nothing for any other form, or for a value longer than
// kMaxAuthorizationBytes.
std::optional<Credentials> DecodeBasicAuthorization(std::string_view header);

class BasicAuth {
 public:
  enum class Verdict {
    kAllowed,  // the password is the user's
    kRefused,  // no usable header, an unknown user or a wrong password
    kBusy,     // too many checks waiting, or shutting down; nothing was checked
  };

  struct Options {
    size_t cacheEntries = 256;  // successful checks remembered; 0 remembers none
    size_t maxWaiting = 16;     // checks that may wait while one is computed
  };

  using Done = std::function<void(Verdict)>;

  // Two constructors: a nested struct's defaults cannot serve as a default
  // argument inside the class.
  BasicAuth();
  explicit BasicAuth(Options options);
  // Stops the bcrypt thread, if it started, once its current check is done;
  // every check still waiting is answered kBusy on the destroying thread.
  ~BasicAuth();
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  // Checks `authorization` (the header value, "" when absent) against `users`
  // (null counts as no users) and calls `done` exactly once with the verdict.
  // `done` runs before Check returns when no bcrypt run is needed: kRefused
  // for an unusable header, a password holding a NUL byte or no users at all;
  // kAllowed for a remembered success; kBusy when `maxWaiting` checks already
  // wait. Otherwise it runs later on the bcrypt thread and must be quick (post
  // the verdict to where it is used); it may call Check again.
  void Check(std::shared_ptr<const Users> users, std::string_view authorization, Done done);

  // How many bcrypt computations ran.
  uint64_t BcryptRuns() const { return bcryptRuns_.load(std::memory_order_relaxed); }

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Job;
  // A remembered success. The index holds views of `user` and `hash`, which
  // stay put while the entry is in the list.
  struct CacheEntry {
    std::string user;
    std::string hash;
    Digest digest;
  };
  using CacheKey = std::pair<std::string_view, std::string_view>;  // user, hash

  // Sets up the salt, the work area and the thread, once; whether the thread
  // runs.
  bool Start();
  void Run();
  Verdict Verify(const Job& job);
  Digest DigestOf(std::string_view password) const;
  // Whether the user's success with this digest is remembered; marks it as
  // the most recently used.
  bool Remembered(const CacheKey& key, const Digest& digest) REQUIRES(mu_);
  // Remembers a success, forgetting the least recently used beyond
  // cacheEntries.
  void Remember(const Job& job) REQUIRES(mu_);

  const Options options_;
  // Fixed by Start, before any use.
  std::once_flag started_;
  Digest digestSalt_{};  // random per object, so digests are no rainbow-table lookup
  bool cacheEnabled_ = false;
  std::unique_ptr<crypt_data> cryptData_;  // used by the bcrypt thread alone

  std::atomic<uint64_t> bcryptRuns_{0};

  util::Mutex mu_;
  util::CondVar wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::deque<std::unique_ptr<Job>> waiting_ GUARDED_BY(mu_);
  std::list<CacheEntry> cache_ GUARDED_BY(mu_);  // most recently used first
  std::map<CacheKey, std::list<CacheEntry>::iterator> cacheIndex_ GUARDED_BY(mu_);

  std::thread thread_;  // started by Start, once everything above is built
};

}  // namespace corvane::server

#endif  // CORVANE_SERVER_BASIC_AUTH_H_
