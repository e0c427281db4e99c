// CollectionQueue: scrapes of one path that share their collections.
//
// A collection (reading the kernel, gathering) is the expensive part of a
// scrape, and its outcome does not depend on who asked. So the requests of a
// path share it: a request that arrives while no collection runs starts one;
// one that arrives while a collection runs waits for the next, and every
// request waiting then shares that next collection. Every answer is still
// read from the kernel after its request arrived, and any number of
// concurrent scrapes costs at most two collections. Each waiting request is
// answered from the collection by Collection::Answer, in its own format.
//
// A request whose client went away (its connection reset or failed) before
// its collection starts is dropped without work, and a collection nobody is
// left to wait for is not made. With a bound on waiting requests, a request
// beyond it is refused. Close, at shutdown, drops every request whose
// collection has not started, and every later one, and starts no new
// collection.
//
// Collections and answers run on the executor given (the scrape pool), one
// task per collection; the waiters' callbacks must be quick (post to where
// the answer is used).
//
// Thread-safety: Add and Close may be called from any thread; the waiters'
// `gone` flags may be raised from any thread at any time.
#ifndef CORVANE_SERVER_COLLECTION_QUEUE_H_
#define CORVANE_SERVER_COLLECTION_QUEUE_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "server/http_request.h"
#include "util/http_answer.h"
#include "util/mutex.h"

namespace corvane::server {

// What one collection gathered, answerable for every request that shares it.
class Collection {
 public:
  virtual ~Collection() = default;
  // The answer to `request`. `alone` says that no other request shares the
  // collection (an answer may then keep the collection for itself). Called on
  // one thread, for one request after the other.
  virtual util::HttpAnswer Answer(const HttpRequest& request, bool alone) = 0;
};

// Makes one collection.
using Collect = std::function<std::unique_ptr<Collection>()>;

// One request waiting for a collection.
struct CollectionWaiter {
  HttpRequest request;
  // Raised when the client went away: the request is dropped without an answer.
  std::atomic<bool> gone{false};
  // Called with the answer, on the collecting thread.
  std::function<void(util::HttpAnswer)> answered;
  // Called instead when the request is dropped at shutdown.
  std::function<void()> dropped;
};

class CollectionQueue {
 public:
  using Post = std::function<void(std::function<void()>)>;

  // `maxWaiting` 0: no bound.
  CollectionQueue(Collect collect, Post post, size_t maxWaiting = 0);
  CollectionQueue(const CollectionQueue&) = delete;
  CollectionQueue& operator=(const CollectionQueue&) = delete;

  enum class Added {
    kQueued,
    kFull,    // `maxWaiting` requests already wait: refuse it (503)
    kClosed,  // shutting down: close it without an answer
  };

  // Queues a request for the next collection; nothing is queued unless the
  // outcome is kQueued.
  Added Add(std::shared_ptr<CollectionWaiter> waiter);

  // Drops the requests whose collection has not started (their `dropped` is
  // called) and starts no new collection.
  void Close();

 private:
  using Batch = std::vector<std::shared_ptr<CollectionWaiter>>;

  // Starts a collection for the requests waiting.
  void StartLocked() REQUIRES(mu_);
  void Run(Batch batch);
  static void DropGone(Batch& batch);

  // Fixed after construction.
  const Collect collect_;
  const Post post_;
  const size_t maxWaiting_;

  util::Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;  // a collection, or the task that starts one, is under way
  bool closed_ GUARDED_BY(mu_) = false;
  Batch next_ GUARDED_BY(mu_);  // waiting for the next collection
};

}  // namespace corvane::server

#endif  // CORVANE_SERVER_COLLECTION_QUEUE_H_
