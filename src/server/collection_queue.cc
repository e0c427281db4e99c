/*
 * Add appends to next_ under mu_ and, when nothing runs, StartLocked moves all of next_ into one
 * task handed to post_. Run answers that batch without the lock, then takes it to clear running_
 * or chain the batch that gathered meanwhile.
 */
#include "server/collection_queue.h"

#include <algorithm>
#include <utility>

namespace corvane::server {

CollectionQueue::CollectionQueue(Collect collect, Post post, size_t maxWaiting)
    : collect_(std::move(collect)), post_(std::move(post)), maxWaiting_(maxWaiting) {}

CollectionQueue::Added CollectionQueue::Add(std::shared_ptr<CollectionWaiter> waiter) {
  util::MutexLock lock(&mu_);
  if (closed_) return Added::kClosed;
  if (maxWaiting_ > 0) {
    // Clients that went away hold no place.
    DropGone(next_);
    if (next_.size() >= maxWaiting_) return Added::kFull;
  }
  next_.push_back(std::move(waiter));
  if (!running_) StartLocked();
  return Added::kQueued;
}

void CollectionQueue::Close() {
  Batch dropped;
  {
    util::MutexLock lock(&mu_);
    closed_ = true;
    // Swapped out so that the callbacks run without mu_; a batch already posted is left to Run.
    dropped.swap(next_);
  }
  for (const auto& w : dropped) {
    if (!w->gone) w->dropped();
  }
}

void CollectionQueue::StartLocked() {
  running_ = true;
  Batch batch;
  batch.swap(next_);
  // Posted with mu_ held, so post_ must not run the task inline: Run locks mu_ itself.
  post_([this, batch = std::move(batch)]() mutable { Run(std::move(batch)); });
}

void CollectionQueue::DropGone(Batch& batch) {
  batch.erase(
      std::remove_if(batch.begin(), batch.end(),
                     [](const std::shared_ptr<CollectionWaiter>& w) { return w->gone.load(); }),
      batch.end());
}

void CollectionQueue::Run(Batch batch) {
  DropGone(batch);
  if (!batch.empty()) {
    const std::unique_ptr<Collection> collection = collect_();
    // Counted after DropGone: of three waiters with two gone, the third is alone.
    const bool alone = batch.size() == 1;
    for (const auto& w : batch) {
      // A client gone while the collection ran costs no answer.
      if (!w->gone) w->answered(collection->Answer(w->request, alone));
    }
  }
  util::MutexLock lock(&mu_);
  running_ = false;
  if (!closed_ && !next_.empty()) StartLocked();
}

}  // namespace corvane::server
