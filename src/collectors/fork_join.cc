#include "collectors/fork_join.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include "util/sanitizers.h"

namespace corvane::collectors {

// One Run call. Helpers hold it by shared_ptr, so a helper that reaches it after
// the call has returned finds no index left and touches nothing of the caller's.
struct ForkJoin::Job {
  size_t n = 0;
  const std::function<void(size_t)>* fn = nullptr;  // valid while done < n
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  util::Mutex mu;
  util::CondVar finished;
};

ForkJoin::ForkJoin(unsigned helpers) : helpers_(helpers) {}

ForkJoin::~ForkJoin() {
  std::vector<std::thread> threads;
  {
    util::MutexLock lock(&mu_);
    stop_ = true;
    threads.swap(threads_);
  }
  wake_.SignalAll();
  for (std::thread& t : threads) t.join();
}

void ForkJoin::Work(Job& job) {
  for (;;) {
    const size_t i = job.next.fetch_add(1);
    if (i >= job.n) return;
    (*job.fn)(i);
    if (job.done.fetch_add(1) + 1 == job.n) {
      util::MutexLock lock(&job.mu);
      job.finished.SignalAll();
    }
  }
}

void ForkJoin::HelperLoop() {
  // A table of our own, with the standard streams only. Should the kernel not
  // offer it, the helper shares the process's table, which is slower only.
  if (HelpersOwnDescriptorTable()) (void)::close_range(3, ~0U, CLOSE_RANGE_UNSHARE);
  for (;;) {
    std::shared_ptr<Job> job;
    {
      util::MutexLock lock(&mu_);
      wake_.Wait(&mu_, [this] {
        mu_.AssertHeld();
        return stop_ || !queue_.empty();
      });
      if (stop_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Work(*job);
  }
}

void ForkJoin::Run(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  const size_t helpers = std::min<size_t>(helpers_, n - 1);
  if (helpers == 0) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto job = std::make_shared<Job>();
  job->n = n;
  job->fn = &fn;
  {
    util::MutexLock lock(&mu_);
    try {
      while (threads_.size() < helpers_) threads_.emplace_back([this] { HelperLoop(); });
    } catch (const std::system_error&) {
      // No thread to be had now: the caller does the work itself.
    }
    for (size_t i = 0; i < helpers; ++i) queue_.push_back(job);
  }
  wake_.SignalAll();
  Work(*job);
  util::MutexLock lock(&job->mu);
  job->finished.Wait(&job->mu, [&] { return job->done.load() == n; });
}

bool HelpersOwnDescriptorTable() { return !util::kThreadSanitizer; }

}  // namespace corvane::collectors
