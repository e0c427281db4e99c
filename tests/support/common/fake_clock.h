// FakeClock: a clock that moves only when the test moves it, for the code that
// takes its clock as a function (the rate limiter's steady clock, the log
// rotator's and the logger's system clock, a file watcher's). Fn() gives that
// function; Advance and Set move the time it reads.
//
//   test::FakeClock clock;                                  // steady, at 1 s
//   auto limiter = ratelimit::RateLimiter::New(seconds(1), 2, clock.Fn());
//   clock.Advance(seconds(1));
//   test::FakeSystemClock wall(std::chrono::system_clock::now());
//
// Thread-safe: one thread may move the clock while others read it. The
// function from Fn() reads this object, which must outlive it.
#ifndef CORVANE_TESTS_SUPPORT_COMMON_FAKE_CLOCK_H_
#define CORVANE_TESTS_SUPPORT_COMMON_FAKE_CLOCK_H_

#include <atomic>
#include <chrono>
#include <functional>

namespace corvane::test {

template <typename Clock>
class BasicFakeClock {
 public:
  using TimePoint = typename Clock::time_point;
  using Duration = typename Clock::duration;

  explicit BasicFakeClock(TimePoint start = TimePoint(std::chrono::seconds(1)))
      : ticks_(start.time_since_epoch().count()) {}
  BasicFakeClock(const BasicFakeClock&) = delete;
  BasicFakeClock& operator=(const BasicFakeClock&) = delete;

  TimePoint Now() const { return TimePoint(Duration(ticks_.load())); }
  void Advance(Duration d) { ticks_ += d.count(); }
  void Set(TimePoint t) { ticks_ = t.time_since_epoch().count(); }
  // A clock function that reads this clock.
  std::function<TimePoint()> Fn() const {
    return [this] { return Now(); };
  }

 private:
  std::atomic<typename Duration::rep> ticks_;
};

// The steady clock's stand-in, and the system clock's.
using FakeClock = BasicFakeClock<std::chrono::steady_clock>;
using FakeSystemClock = BasicFakeClock<std::chrono::system_clock>;

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_COMMON_FAKE_CLOCK_H_
