// ForkJoin: runs one function over the indices 0..n-1 on the calling thread
// together with a few helper threads of its own, and returns when every index
// is done.
//
// The caller always works through the indices itself and waits only for those
// that a helper has already taken and is running, so a call never waits on work
// that is merely queued: no deadlock when every helper is busy with other
// calls, or when calls overlap. Helper threads start on the first call that
// asks for them and live as long as the object. Run may be called from any
// number of threads at once.
//
// Each helper has a file descriptor table of its own, holding only the
// standard streams, so the function must open the descriptors it uses itself.
// Threads that open and close many files at once then do not contend on one
// table, and the kernel skips the reference counting that a shared table needs
// on every read.
#ifndef CORVANE_COLLECTORS_FORK_JOIN_H_
#define CORVANE_COLLECTORS_FORK_JOIN_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "util/mutex.h"

namespace corvane::collectors {

class ForkJoin {
 public:
  // At most `helpers` threads besides the caller; 0 runs everything on the
  // calling thread.
  explicit ForkJoin(unsigned helpers);
  ~ForkJoin();
  ForkJoin(const ForkJoin&) = delete;
  ForkJoin& operator=(const ForkJoin&) = delete;

  // Calls fn(i) once for every i in [0, n), on this thread and the helpers, in
  // no particular order; returns after the last call has returned.
  void Run(size_t n, const std::function<void(size_t)>& fn);

  unsigned Helpers() const { return helpers_; }

 private:
  struct Job;
  static void Work(Job& job);
  void HelperLoop();

  // Fixed after construction.
  const unsigned helpers_;

  util::Mutex mu_;
  util::CondVar wake_;
  std::deque<std::shared_ptr<Job>> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);  // started on first use
  bool stop_ GUARDED_BY(mu_) = false;
};

// Whether helpers run with a descriptor table of their own: not under
// ThreadSanitizer, which keeps one record per descriptor number for the whole
// process and takes the same number used in two tables for a race.
bool HelpersOwnDescriptorTable();

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_FORK_JOIN_H_
