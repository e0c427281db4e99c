#include "server/basic_auth.h"

#include <crypt.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "util/strings.h"

namespace corvane::server {
namespace {

// bcrypt at cost 10 of a random password that was thrown away: what an
// unknown user's password is checked against.
constexpr const char* kDummyHash = "$2y$10$/Iphq4uv9UjqFc.lDzkQSuUTY8V0p0yQuCmffSaXQLdOrkCj8Oq5C";

constexpr std::string_view kBlanks = " \t";

// The value of a base64 digit, -1 for any other byte ('=' included).
constexpr std::array<int8_t, 256> kBase64Digits = [] {
  std::array<int8_t, 256> digits{};
  digits.fill(-1);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    digits[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return digits;
}();

// Appends the bytes of strict base64 `in` to `out` (which has room reserved,
// so the bytes are never copied by a reallocation). False for a length that
// is not a multiple of 4, a byte outside the alphabet, '=' anywhere but as one
// or two final pad characters, or nonzero bits under the padding.
bool DecodeBase64(std::string_view in, std::string& out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  const size_t pad = in.ends_with("==") ? 2 : in.ends_with('=') ? 1 : 0;
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    const size_t digits = last ? 4 - pad : 4;
    uint32_t group = 0;
    for (size_t j = 0; j < digits; ++j) {
      const int8_t d = kBase64Digits[static_cast<unsigned char>(in[i + j])];
      if (d < 0) return false;
      group |= static_cast<uint32_t>(d) << (18 - 6 * j);
    }
    // 4 digits carry 3 bytes, 3 carry 2, 2 carry 1; the bits left over must be 0.
    const size_t bytes = digits - 1;
    if ((group & ((1u << (24 - 8 * bytes)) - 1)) != 0) return false;
    for (size_t k = 0; k < bytes; ++k) out.push_back(static_cast<char>(group >> (16 - 8 * k)));
  }
  return true;
}

// A password copied where it can be wiped: heap bytes that are never copied
// or moved elsewhere, NUL-terminated for crypt, zeroed when released.
class Secret {
 public:
  explicit Secret(std::string_view text)
      : size_(text.size()), bytes_(std::make_unique<char[]>(text.size() + 1)) {
    std::memcpy(bytes_.get(), text.data(), text.size());
  }
  ~Secret() { OPENSSL_cleanse(bytes_.get(), size_); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  const char* CStr() const { return bytes_.get(); }
  std::string_view View() const { return {bytes_.get(), size_}; }

 private:
  const size_t size_;
  const std::unique_ptr<char[]> bytes_;
};

void Wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

bool IsBcryptChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

// Why `hash` is no bcrypt hash that crypt can check a password against, or
// "". The texts never hold the hash.
std::string BcryptProblem(const std::string& hash) {
  constexpr size_t kLength = 60;  // "$2b$", two digits of cost, "$", 22 of salt, 31 of hash
  if (!hash.starts_with("$2a$") && !hash.starts_with("$2b$") && !hash.starts_with("$2y$")) {
    return "not a bcrypt hash: it must begin with $2a$, $2b$ or $2y$";
  }
  const bool digits =
      hash.size() > 6 && hash[4] >= '0' && hash[4] <= '9' && hash[5] >= '0' && hash[5] <= '9';
  if (hash.size() != kLength || !digits || hash[6] != '$' ||
      !std::all_of(hash.begin() + 7, hash.end(), IsBcryptChar)) {
    return "not a bcrypt hash: it must be 60 characters, a two-digit cost between $ signs and 53 "
           "characters of ./A-Za-z0-9";
  }
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return fmt::format("the bcrypt cost {} is outside 4 to 31", cost);
  switch (crypt_checksalt(hash.c_str())) {
    case CRYPT_SALT_OK:
      return "";
    case CRYPT_SALT_METHOD_DISABLED:
      return "crypt_checksalt refuses the hash: its method is disabled";
    case CRYPT_SALT_METHOD_LEGACY:
      return "crypt_checksalt refuses the hash: its method is legacy";
    case CRYPT_SALT_TOO_CHEAP:
      return "crypt_checksalt refuses the hash: it is too cheap";
    default:
      return "crypt_checksalt refuses the hash as invalid";
  }
}

}  // namespace

std::string UserProblem(std::string_view user, const std::string& hash) {
  if (user.find(':') != std::string_view::npos) {
    return "a user name with \":\" cannot be sent in Basic authentication";
  }
  return BcryptProblem(hash);
}

std::optional<Credentials> DecodeBasicAuthorization(std::string_view header) {
  // One object returned from every path, so that it is built in place and
  // the password never lands in a temporary that nobody wipes.
  std::optional<Credentials> result;
  if (header.size() > kMaxAuthorizationBytes) return result;
  header = util::TrimChars(header, kBlanks);
  constexpr std::string_view kScheme = "Basic";
  if (header.size() <= kScheme.size() ||
      !util::EqualsIgnoreCase(header.substr(0, kScheme.size()), kScheme) ||
      kBlanks.find(header[kScheme.size()]) == std::string_view::npos) {
    return result;
  }
  // The trim leaves a byte other than a blank at the end, so a token follows.
  const std::string_view token = header.substr(header.find_first_not_of(kBlanks, kScheme.size()));
  std::string decoded;
  decoded.reserve(token.size() / 4 * 3);
  if (DecodeBase64(token, decoded)) {
    if (const size_t colon = decoded.find(':'); colon != std::string::npos) {
      result.emplace();
      result->user.assign(decoded, 0, colon);
      result->password.assign(decoded, colon + 1);
    }
  }
  Wipe(decoded);
  return result;
}

struct BasicAuth::Job {
  explicit Job(std::string_view plain) : password(plain) {}

  bool known = false;  // the user exists and has a bcrypt hash
  std::string user;
  std::string hash;  // the user's, or the dummy for an unknown user
  Secret password;
  Digest digest{};  // of the password, when the success is to be remembered
  Done done;
};

BasicAuth::BasicAuth() : BasicAuth(Options()) {}

BasicAuth::BasicAuth(Options options) : options_(options) {}

bool BasicAuth::Start() {
  std::call_once(started_, [this] {
    cryptData_ = std::make_unique<crypt_data>();
    // Without a random salt nothing is remembered rather than plain digests.
    cacheEnabled_ = options_.cacheEntries > 0 &&
                    RAND_bytes(digestSalt_.data(), static_cast<int>(digestSalt_.size())) == 1;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // No thread to be had: every check is answered kBusy.
    }
  });
  return thread_.joinable();
}

BasicAuth::~BasicAuth() {
  std::deque<std::unique_ptr<Job>> left;
  {
    util::MutexLock lock(&mu_);
    stopping_ = true;
    left.swap(waiting_);
  }
  wake_.Signal();
  for (std::unique_ptr<Job>& job : left) {
    Done done = std::move(job->done);
    job.reset();
    done(Verdict::kBusy);
  }
  if (thread_.joinable()) thread_.join();
  if (cryptData_ != nullptr) OPENSSL_cleanse(cryptData_.get(), sizeof(crypt_data));
}

void BasicAuth::Check(std::shared_ptr<const Users> users, std::string_view authorization,
                      Done done) {
  std::optional<Credentials> credentials = DecodeBasicAuthorization(authorization);
  if (!credentials) {
    done(Verdict::kRefused);
    return;
  }
  auto job = std::make_unique<Job>(credentials->password);
  Wipe(credentials->password);
  // crypt takes a C string: a NUL would cut the password short. With no users
  // at all there is nothing the time of an answer could tell.
  if (job->password.View().find('\0') != std::string_view::npos || !users || users->empty()) {
    job.reset();
    done(Verdict::kRefused);
    return;
  }
  if (!Start()) {
    job.reset();
    done(Verdict::kBusy);
    return;
  }
  const auto found = users->find(credentials->user);
  job->known = found != users->end() && UserProblem(found->first, found->second).empty();
  job->hash = job->known ? found->second : kDummyHash;
  if (job->known) job->user = std::move(credentials->user);
  const bool remember = job->known && cacheEnabled_;
  if (remember) job->digest = DigestOf(job->password.View());

  Verdict verdict;
  {
    util::MutexLock lock(&mu_);
    if (remember && Remembered({job->user, job->hash}, job->digest)) {
      verdict = Verdict::kAllowed;
    } else if (stopping_ || waiting_.size() >= options_.maxWaiting) {
      verdict = Verdict::kBusy;
    } else {
      job->done = std::move(done);
      waiting_.push_back(std::move(job));
      wake_.Signal();
      return;
    }
  }
  job.reset();  // wipes the password before the answer
  done(verdict);
}

void BasicAuth::Run() {
  for (;;) {
    std::unique_ptr<Job> job;
    bool remembered = false;
    {
      util::MutexLock lock(&mu_);
      wake_.Wait(&mu_, [this] {
        mu_.AssertHeld();
        return stopping_ || !waiting_.empty();
      });
      if (stopping_) return;
      job = std::move(waiting_.front());
      waiting_.pop_front();
      // Requests that came together with the same credentials (a scraper's
      // first ones) queued before the first of them succeeded.
      remembered = job->known && cacheEnabled_ && Remembered({job->user, job->hash}, job->digest);
    }
    const Verdict verdict = remembered ? Verdict::kAllowed : Verify(*job);
    if (verdict == Verdict::kAllowed && cacheEnabled_ && !remembered) {
      util::MutexLock lock(&mu_);
      Remember(*job);
    }
    Done done = std::move(job->done);
    job.reset();
    done(verdict);
  }
}

BasicAuth::Verdict BasicAuth::Verify(const Job& job) {
  const char* computed =
      crypt_rn(job.password.CStr(), job.hash.c_str(), cryptData_.get(), sizeof(crypt_data));
  bcryptRuns_.fetch_add(1, std::memory_order_relaxed);
  const bool match = computed != nullptr && std::strlen(computed) == job.hash.size() &&
                     CRYPTO_memcmp(computed, job.hash.data(), job.hash.size()) == 0;
  // The work area held the key schedule derived from the password.
  OPENSSL_cleanse(cryptData_.get(), sizeof(crypt_data));
  return match && job.known ? Verdict::kAllowed : Verdict::kRefused;
}

BasicAuth::Digest BasicAuth::DigestOf(std::string_view password) const {
  Digest digest{};
  unsigned size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, digestSalt_.data(), digestSalt_.size()) == 1 &&
                  EVP_DigestUpdate(ctx, password.data(), password.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest.data(), &size) == 1 && size == digest.size();
  EVP_MD_CTX_free(ctx);
  // A digest that failed stays all zero, which Remember never stores.
  if (!ok) digest.fill(0);
  return digest;
}

bool BasicAuth::Remembered(const CacheKey& key, const Digest& digest) {
  const auto found = cacheIndex_.find(key);
  if (found == cacheIndex_.end()) return false;
  const std::list<CacheEntry>::iterator entry = found->second;
  if (CRYPTO_memcmp(entry->digest.data(), digest.data(), digest.size()) != 0) return false;
  cache_.splice(cache_.begin(), cache_, entry);
  return true;
}

void BasicAuth::Remember(const Job& job) {
  if (job.digest == Digest{}) return;
  const CacheKey key{job.user, job.hash};
  if (const auto found = cacheIndex_.find(key); found != cacheIndex_.end()) {
    // Another password that bcrypt takes for the same (past its 72 bytes).
    found->second->digest = job.digest;
    cache_.splice(cache_.begin(), cache_, found->second);
    return;
  }
  if (cache_.size() >= options_.cacheEntries) {
    const CacheEntry& oldest = cache_.back();
    cacheIndex_.erase(CacheKey{oldest.user, oldest.hash});
    cache_.pop_back();
  }
  cache_.push_front(CacheEntry{job.user, job.hash, job.digest});
  cacheIndex_.emplace(CacheKey{cache_.front().user, cache_.front().hash}, cache_.begin());
}

}  // namespace corvane::server
