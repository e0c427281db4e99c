// Basic authentication: decoding the Authorization header, and the bcrypt
// check with its cache, its bound on waiting checks and its shutdown. Hashes
// are made here at cost 4, which keeps a bcrypt run near a millisecond.
#include "server/basic_auth.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base64.h"
#include "process_state.h"

namespace corvane::server {
namespace {

using test::Base64;
using Verdict = BasicAuth::Verdict;
using namespace std::string_literals;

// A fault that loses a callback fails the test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(60);

std::string BasicHeader(std::string_view user, std::string_view password) {
  return "Basic " + Base64(std::string(user) + ":" + std::string(password));
}

// A hash of `password` with a fresh random salt: bcrypt at cost 4 by default.
std::string Hash(const std::string& password, const char* prefix = "$2b$", unsigned long cost = 4) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof(setting)) == nullptr) {
    ADD_FAILURE() << "crypt_gensalt_rn " << prefix;
    return "";
  }
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
  if (hash == nullptr) {
    ADD_FAILURE() << "crypt_rn " << setting;
    return "";
  }
  return hash;
}

std::shared_ptr<const Users> MakeUsers(Users users) {
  return std::make_shared<const Users>(std::move(users));
}

// A verdict and the thread that delivered it.
struct Outcome {
  Verdict verdict;
  std::thread::id thread;
};

// One check, waited for.
Outcome CheckAndWait(BasicAuth& auth, std::shared_ptr<const Users> users, std::string_view header) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> future = promise->get_future();
  auth.Check(std::move(users), header, [promise](Verdict v) {
    promise->set_value({v, std::this_thread::get_id()});
  });
  if (future.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "no verdict";
    return {Verdict::kBusy, {}};
  }
  return future.get();
}

// The verdicts of many checks, each by its index, and whether each came on
// the thread that asked.
class Answers {
 public:
  BasicAuth::Done For(size_t index) {
    return [this, index, asker = std::this_thread::get_id()](Verdict v) {
      std::lock_guard lock(mu_);
      got_[index].push_back(v);
      if (std::this_thread::get_id() == asker) ++atOnce_;
      ++total_;
      arrived_.notify_all();
    };
  }

  // Waits until `n` answers came in all.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, kPatience, [&] { return total_ >= n; });
  }

  std::vector<Verdict> Of(size_t index) {
    std::lock_guard lock(mu_);
    return got_[index];
  }

  size_t AtOnce() {
    std::lock_guard lock(mu_);
    return atOnce_;
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::map<size_t, std::vector<Verdict>> got_;
  size_t atOnce_ = 0;
  size_t total_ = 0;
};

// Holds the bcrypt thread inside the answer of one check until released (at
// the latest when it goes out of scope), so that the checks after it wait.
// Declare it after the BasicAuth it holds.
class HeldThread {
 public:
  HeldThread(BasicAuth& auth, std::shared_ptr<const Users> users, std::string_view header) {
    auth.Check(std::move(users), header,
               [this, released = release_.get_future().share()](Verdict v) {
                 entered_.set_value(v);
                 released.wait();
               });
    std::future<Verdict> entered = entered_.get_future();
    if (entered.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the held check never ran";
    } else {
      verdict_ = entered.get();
    }
  }
  ~HeldThread() { Release(); }

  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }
  std::optional<Verdict> verdict() const { return verdict_; }

 private:
  std::promise<Verdict> entered_;
  std::promise<void> release_;
  bool released_ = false;
  std::optional<Verdict> verdict_;
};

TEST(DecodeBasicAuthorization, AcceptsOnlyWellFormedBasicCredentials) {
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte.push_back(static_cast<char>(b));
  std::string userBytes = everyByte;
  userBytes.erase(userBytes.find(':'), 1);
  // The longest value taken: "Basic" and three blanks, then 4088 base64 digits.
  const std::string longest = "Basic   " + Base64("u:" + std::string(3064, 'p'));
  ASSERT_EQ(longest.size(), kMaxAuthorizationBytes);

  using Pair = std::pair<std::string, std::string>;
  const struct {
    const char* name;
    std::string header;
    std::optional<Pair> want;
  } cases[] = {
      {"well-formed", "Basic dXNlcjpwYXNz", Pair{"user", "pass"}},
      {"lower-case scheme", "basic dXNlcjpwYXNz", Pair{"user", "pass"}},
      {"upper-case scheme", "BASIC dXNlcjpwYXNz", Pair{"user", "pass"}},
      {"several blanks", "Basic \t  dXNlcjpwYXNz", Pair{"user", "pass"}},
      {"blanks around the value", " \tBasic dXNlcjpwYXNz\t ", Pair{"user", "pass"}},
      {"one pad character", "Basic dXNlcjpwYXM=", Pair{"user", "pas"}},
      {"two pad characters", "Basic dXNlcjpwYQ==", Pair{"user", "pa"}},
      {"password keeps later colons", "Basic " + Base64("a:b:c"), Pair{"a", "b:c"}},
      {"empty user", "Basic " + Base64(":pass"), Pair{"", "pass"}},
      {"empty password", "Basic " + Base64("user:"), Pair{"user", ""}},
      {"both empty", "Basic Og==", Pair{"", ""}},
      {"NUL in the password", "Basic " + Base64("u:p\0q"s), Pair{"u", "p\0q"s}},
      {"every byte value", BasicHeader(userBytes, everyByte), Pair{userBytes, everyByte}},
      {"longest taken", longest, Pair{"u", std::string(3064, 'p')}},
      {"one byte too long", longest + " ", std::nullopt},
      {"missing colon", "Basic " + Base64("userpass"), std::nullopt},
      {"missing padding", "Basic dXNlcjpwYXM", std::nullopt},
      {"padding beyond the length", "Basic dXNlcjpwYXM==", std::nullopt},
      {"three pad characters", "Basic dXNlcjpw====", std::nullopt},
      {"padding inside", "Basic Og==Og==", std::nullopt},
      {"pad in the middle of a group", "Basic dXNl=jpwYXNz", std::nullopt},
      {"bits set under the padding", "Basic Oh==", std::nullopt},
      {"invalid character", "Basic dXNlcjpw*XNz", std::nullopt},
      {"URL-safe alphabet", "Basic dXNlcjp-YXNz", std::nullopt},
      {"blank inside the token", "Basic dXNl cjpwYXNz", std::nullopt},
      {"line break inside the token", "Basic dXNlcjpw\nYXNz", std::nullopt},
      {"NUL inside the token", "Basic dXNlcjpw\0YXNz"s, std::nullopt},
      {"no blank after the scheme", "BasicdXNlcjpwYXNz", std::nullopt},
      {"scheme alone", "Basic", std::nullopt},
      {"scheme and blanks", "Basic   ", std::nullopt},
      {"other scheme", "Bearer dXNlcjpwYXNz", std::nullopt},
      {"digest scheme", "Digest username=\"user\", realm=\"r\"", std::nullopt},
      {"longer scheme", "Basically dXNlcjpwYXNz", std::nullopt},
      {"token without scheme", "dXNlcjpwYXNz", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Credentials> got = DecodeBasicAuthorization(c.header);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->user, c.want->first);
      EXPECT_EQ(got->password, c.want->second);
    }
  }
}

TEST(BasicAuth, VerdictsForUsersAndPasswords) {
  const auto users = MakeUsers({
      {"alice", Hash("alice-pw", "$2y$")},
      {"bob", Hash("bob-pw", "$2a$")},
      {"carol", Hash("carol-pw", "$2b$")},
      {"dave", Hash("dave-pw", "$6$", 5000)},  // the right password, but not bcrypt
      {"erin", "erin-pw"},                     // a plain password where a hash belongs
  });
  BasicAuth auth({.cacheEntries = 0});
  const struct {
    const char* name;
    std::string header;
    Verdict want;
    uint64_t bcryptRuns;  // an unknown user costs one like any other
  } cases[] = {
      {"right password, $2y$", BasicHeader("alice", "alice-pw"), Verdict::kAllowed, 1},
      {"right password, $2a$", BasicHeader("bob", "bob-pw"), Verdict::kAllowed, 1},
      {"right password, $2b$", BasicHeader("carol", "carol-pw"), Verdict::kAllowed, 1},
      {"wrong password", BasicHeader("alice", "alice-pW"), Verdict::kRefused, 1},
      {"another user's password", BasicHeader("alice", "bob-pw"), Verdict::kRefused, 1},
      {"empty password", BasicHeader("alice", ""), Verdict::kRefused, 1},
      {"unknown user", BasicHeader("mallory", "alice-pw"), Verdict::kRefused, 1},
      {"user in another letter case", BasicHeader("Alice", "alice-pw"), Verdict::kRefused, 1},
      {"hash that is not bcrypt", BasicHeader("dave", "dave-pw"), Verdict::kRefused, 1},
      {"plain password as hash", BasicHeader("erin", "erin-pw"), Verdict::kRefused, 1},
      {"right password and a NUL after it", BasicHeader("alice", "alice-pw\0x"s), Verdict::kRefused,
       0},
      {"no header", "", Verdict::kRefused, 0},
      {"other scheme", "Bearer YWxpY2U6YWxpY2UtcHc=", Verdict::kRefused, 0},
      {"bad base64", "Basic YWxpY2U6YWxpY2UtcHc", Verdict::kRefused, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = auth.BcryptRuns();
    const Outcome got = CheckAndWait(auth, users, c.header);
    EXPECT_EQ(got.verdict, c.want);
    EXPECT_EQ(auth.BcryptRuns() - before, c.bcryptRuns);
    // bcrypt never runs on the caller's thread; a check without it answers at once.
    EXPECT_EQ(got.thread == std::this_thread::get_id(), c.bcryptRuns == 0);
  }
}

TEST(BasicAuth, TakesHashesMadeByHtpasswd) {
  FILE* pipe = popen("htpasswd -nbBC 4 alice 'open sesame' 2>/dev/null", "r");
  ASSERT_NE(pipe, nullptr);
  std::string line(256, '\0');
  const bool read = fgets(line.data(), static_cast<int>(line.size()), pipe) != nullptr;
  const int status = pclose(pipe);
  if (!read || status != 0) GTEST_SKIP() << "htpasswd is not installed";
  line.resize(line.find_first_of("\r\n"));
  ASSERT_TRUE(line.starts_with("alice:$2y$04$")) << line;
  const auto users = MakeUsers({{"alice", line.substr(6)}});
  BasicAuth auth;
  EXPECT_EQ(CheckAndWait(auth, users, BasicHeader("alice", "open sesame")).verdict,
            Verdict::kAllowed);
  EXPECT_EQ(CheckAndWait(auth, users, BasicHeader("alice", "open sesame!")).verdict,
            Verdict::kRefused);
}

// Without users nothing is set up: no bcrypt thread (a server without basic
// auth keeps one thread fewer), until a check has users to check against.
TEST(BasicAuth, NoUsersRefusesAtOnceWithoutBcryptOrThread) {
  const int threads = test::CountThreads(::getpid());
  BasicAuth auth;
  for (const std::shared_ptr<const Users>& users :
       {std::shared_ptr<const Users>(), MakeUsers({})}) {
    const Outcome got = CheckAndWait(auth, users, BasicHeader("alice", "alice-pw"));
    EXPECT_EQ(got.verdict, Verdict::kRefused);
    EXPECT_EQ(got.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(auth.BcryptRuns(), 0u);
  EXPECT_EQ(test::CountThreads(::getpid()), threads);
  const Outcome got = CheckAndWait(auth, MakeUsers({{"alice", Hash("alice-pw")}}),
                                   BasicHeader("alice", "alice-pw"));
  EXPECT_EQ(got.verdict, Verdict::kAllowed);
  // More than one under ThreadSanitizer, whose runtime starts a thread of its
  // own with the first one created.
  EXPECT_GT(test::CountThreads(::getpid()), threads);
}

TEST(BasicAuth, RemembersSuccessesNotFailures) {
  const auto users = MakeUsers({{"alice", Hash("alice-pw")}});
  BasicAuth auth;
  ASSERT_EQ(CheckAndWait(auth, users, BasicHeader("alice", "alice-pw")).verdict, Verdict::kAllowed);
  ASSERT_EQ(auth.BcryptRuns(), 1u);

  for (int i = 0; i < 3; ++i) {
    const Outcome hit = CheckAndWait(auth, users, BasicHeader("alice", "alice-pw"));
    EXPECT_EQ(hit.verdict, Verdict::kAllowed);
    EXPECT_EQ(hit.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(auth.BcryptRuns(), 1u);

  // A remembered success lets no other password through, and a failure
  // costs bcrypt every time.
  for (uint64_t runs = 2; runs <= 3; ++runs) {
    EXPECT_EQ(CheckAndWait(auth, users, BasicHeader("alice", "alice-pW")).verdict,
              Verdict::kRefused);
    EXPECT_EQ(auth.BcryptRuns(), runs);
  }
}

TEST(BasicAuth, AChangedHashMissesTheCache) {
  const auto before = MakeUsers({{"alice", Hash("alice-pw")}});
  const auto rehashed = MakeUsers({{"alice", Hash("alice-pw")}});  // a new salt
  const auto changed = MakeUsers({{"alice", Hash("new-pw")}});
  BasicAuth auth;
  const std::string header = BasicHeader("alice", "alice-pw");
  ASSERT_EQ(CheckAndWait(auth, before, header).verdict, Verdict::kAllowed);
  ASSERT_EQ(auth.BcryptRuns(), 1u);

  EXPECT_EQ(CheckAndWait(auth, rehashed, header).verdict, Verdict::kAllowed);
  EXPECT_EQ(auth.BcryptRuns(), 2u);
  EXPECT_EQ(CheckAndWait(auth, changed, header).verdict, Verdict::kRefused);
  EXPECT_EQ(auth.BcryptRuns(), 3u);
  // Back to the first configuration: still remembered.
  EXPECT_EQ(CheckAndWait(auth, before, header).verdict, Verdict::kAllowed);
  EXPECT_EQ(auth.BcryptRuns(), 3u);
}

TEST(BasicAuth, ForgetsTheLeastRecentlyUsedSuccess) {
  const auto users = MakeUsers({{"a", Hash("a-pw")}, {"b", Hash("b-pw")}, {"c", Hash("c-pw")}});
  BasicAuth auth({.cacheEntries = 2});
  const auto runsFor = [&](const char* user) {
    const uint64_t before = auth.BcryptRuns();
    EXPECT_EQ(CheckAndWait(auth, users, BasicHeader(user, user + "-pw"s)).verdict,
              Verdict::kAllowed)
        << user;
    return auth.BcryptRuns() - before;
  };
  EXPECT_EQ(runsFor("a"), 1u);
  EXPECT_EQ(runsFor("b"), 1u);
  EXPECT_EQ(runsFor("a"), 0u);  // now b is the least recently used
  EXPECT_EQ(runsFor("c"), 1u);  // and is forgotten
  EXPECT_EQ(runsFor("a"), 0u);
  EXPECT_EQ(runsFor("c"), 0u);
  EXPECT_EQ(runsFor("b"), 1u);
}

TEST(BasicAuth, BusyBeyondMaxWaiting) {
  const auto users = MakeUsers({{"alice", Hash("alice-pw")}, {"bob", Hash("bob-pw")}});
  constexpr size_t kWaiting = 3;
  constexpr size_t kThreads = 4;
  constexpr size_t kPerThread = 5;
  BasicAuth auth({.maxWaiting = kWaiting});
  Answers answers;
  {
    HeldThread held(auth, users, BasicHeader("alice", "alice-pw"));
    ASSERT_EQ(held.verdict(), Verdict::kAllowed);

    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = 0; i < kPerThread; ++i) {
          auth.Check(users, BasicHeader("bob", "bob-pw"), answers.For(t * kPerThread + i));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    // All but the few that may wait were refused at once, on their own threads.
    EXPECT_EQ(answers.AtOnce(), kThreads * kPerThread - kWaiting);

    // A remembered success needs no bcrypt, so it is answered even now.
    const Outcome hit = CheckAndWait(auth, users, BasicHeader("alice", "alice-pw"));
    EXPECT_EQ(hit.verdict, Verdict::kAllowed);
    EXPECT_EQ(hit.thread, std::this_thread::get_id());
  }
  ASSERT_TRUE(answers.WaitFor(kThreads * kPerThread));
  size_t allowed = 0;
  for (size_t i = 0; i < kThreads * kPerThread; ++i) {
    const std::vector<Verdict> got = answers.Of(i);
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_NE(got[0], Verdict::kRefused) << i;
    allowed += got[0] == Verdict::kAllowed;
  }
  EXPECT_EQ(allowed, kWaiting);
  // The first of bob's waiting checks ran bcrypt; the others found its success remembered.
  EXPECT_EQ(auth.BcryptRuns(), 2u);
}

TEST(BasicAuth, DestructionAnswersEveryWaitingCheckBusyOnce) {
  const auto users = MakeUsers({{"alice", Hash("alice-pw")}, {"bob", Hash("bob-pw")}});
  constexpr size_t kWaiting = 4;
  Answers answers;
  auto auth = std::make_unique<BasicAuth>(BasicAuth::Options{.maxWaiting = kWaiting});
  std::optional<HeldThread> held(std::in_place, *auth, users, BasicHeader("alice", "alice-pw"));
  for (size_t i = 0; i < kWaiting; ++i) {
    auth->Check(users, BasicHeader("bob", "bob-pw"), answers.For(i));
  }
  EXPECT_EQ(answers.AtOnce(), 0u);

  // The destructor answers the waiting checks, then waits for the held one.
  std::thread destroy([&] { auth.reset(); });
  EXPECT_TRUE(answers.WaitFor(kWaiting));
  held.reset();
  destroy.join();
  for (size_t i = 0; i < kWaiting; ++i) {
    EXPECT_EQ(answers.Of(i), std::vector<Verdict>{Verdict::kBusy}) << i;
  }
}

TEST(BasicAuth, ChecksFromManyThreadsAtOnce) {
  const auto users = MakeUsers({{"alice", Hash("alice-pw")}, {"bob", Hash("bob-pw")}});
  constexpr size_t kThreads = 4;
  constexpr size_t kPerThread = 12;
  Answers answers;
  {
    // One cache entry for two users: successes keep replacing each other.
    BasicAuth auth({.cacheEntries = 1, .maxWaiting = kThreads * kPerThread});
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = 0; i < kPerThread; ++i) {
          const char* user = i % 2 == 0 ? "alice" : "bob";
          const std::string password = user + (i % 3 == 0 ? "-wrong"s : "-pw"s);
          auth.Check(users, BasicHeader(user, password), answers.For(t * kPerThread + i));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(answers.WaitFor(kThreads * kPerThread));
  }
  for (size_t t = 0; t < kThreads; ++t) {
    for (size_t i = 0; i < kPerThread; ++i) {
      const Verdict want = i % 3 == 0 ? Verdict::kRefused : Verdict::kAllowed;
      EXPECT_EQ(answers.Of(t * kPerThread + i), std::vector<Verdict>{want}) << t << " " << i;
    }
  }
}

}  // namespace
}  // namespace corvane::server
