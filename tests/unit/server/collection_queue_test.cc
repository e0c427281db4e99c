// Requests of one path sharing their collections: which requests a
// collection answers, when one is made at all, and what shutdown drops.
#include "server/collection_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::server {
namespace {

using Added = CollectionQueue::Added;

// Answers every request with the number of its collection in the body.
class NumberedCollection : public Collection {
 public:
  explicit NumberedCollection(int number) : number_(number) {}
  util::HttpAnswer Answer(const HttpRequest& request, bool alone) override {
    util::HttpAnswer a;
    a.body = std::to_string(number_) + (alone ? " alone " : " shared ") + request.path;
    return a;
  }

 private:
  int number_;
};

// A queue whose tasks the test runs one at a time, and a log of what each
// request got.
class CollectionQueueTest : public ::testing::Test {
 protected:
  CollectionQueue& Queue(size_t maxWaiting = 0) {
    queue_ = std::make_unique<CollectionQueue>(
        [this] {
          if (onCollect_) onCollect_();
          return std::make_unique<NumberedCollection>(++collections_);
        },
        [this](std::function<void()> task) { tasks_.push_back(std::move(task)); }, maxWaiting);
    return *queue_;
  }

  std::shared_ptr<CollectionWaiter> Request(const std::string& path) {
    auto w = std::make_shared<CollectionWaiter>();
    w->request.path = path;
    w->answered = [this, path](util::HttpAnswer a) { got_.push_back(path + ": " + a.body); };
    w->dropped = [this, path] { got_.push_back(path + ": dropped"); };
    return w;
  }

  // Runs the next task posted to the pool; false when there is none.
  bool RunOne() {
    if (tasks_.empty()) return false;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    task();
    return true;
  }

  int collections_ = 0;
  std::function<void()> onCollect_;  // runs inside every collection
  std::deque<std::function<void()>> tasks_;
  std::vector<std::string> got_;
  std::unique_ptr<CollectionQueue> queue_;
};

TEST_F(CollectionQueueTest, RequestsArrivingDuringACollectionShareTheNextOne) {
  CollectionQueue& q = Queue();
  ASSERT_EQ(Added::kQueued, q.Add(Request("/a")));  // starts collection 1
  ASSERT_EQ(tasks_.size(), 1u);
  // Three more arrive before collection 1 has run: they wait for the next.
  for (const char* p : {"/b", "/c", "/d"}) ASSERT_EQ(Added::kQueued, q.Add(Request(p)));
  EXPECT_EQ(tasks_.size(), 1u) << "one collection at a time";
  ASSERT_TRUE(RunOne());
  EXPECT_EQ(got_, (std::vector<std::string>{"/a: 1 alone /a"}));
  ASSERT_TRUE(RunOne());  // collection 2, for the three that waited
  EXPECT_EQ(got_, (std::vector<std::string>{"/a: 1 alone /a", "/b: 2 shared /b", "/c: 2 shared /c",
                                            "/d: 2 shared /d"}));
  EXPECT_FALSE(RunOne());
  EXPECT_EQ(collections_, 2);
  // Idle again: the next request starts a collection of its own at once.
  ASSERT_EQ(Added::kQueued, q.Add(Request("/e")));
  ASSERT_TRUE(RunOne());
  EXPECT_EQ(got_.back(), "/e: 3 alone /e");
}

TEST_F(CollectionQueueTest, RequestsWhoseClientWentAwayCostNoWork) {
  CollectionQueue& q = Queue();
  auto first = Request("/first");
  ASSERT_EQ(Added::kQueued, q.Add(first));
  std::vector<std::shared_ptr<CollectionWaiter>> burst;
  for (int i = 0; i < 200; ++i) {
    burst.push_back(Request("/reset" + std::to_string(i)));
    ASSERT_EQ(Added::kQueued, q.Add(burst.back()));
  }
  for (auto& w : burst) w->gone = true;
  while (RunOne()) {
  }
  EXPECT_EQ(collections_, 1) << "nobody was left for a second collection";
  EXPECT_EQ(got_, (std::vector<std::string>{"/first: 1 alone /first"}));
}

TEST_F(CollectionQueueTest, ARequestGoneWhileItsCollectionRanIsNotAnswered) {
  CollectionQueue& q = Queue();
  auto stays = Request("/stays");
  auto leaves = Request("/leaves");
  ASSERT_EQ(Added::kQueued, q.Add(stays));
  ASSERT_EQ(Added::kQueued, q.Add(leaves));
  ASSERT_EQ(Added::kQueued, q.Add(Request("/other")));
  ASSERT_TRUE(RunOne());
  onCollect_ = [&] { leaves->gone = true; };
  ASSERT_TRUE(RunOne());
  EXPECT_EQ(got_, (std::vector<std::string>{"/stays: 1 alone /stays", "/other: 2 shared /other"}));
}

TEST_F(CollectionQueueTest, ABoundOnWaitingRequestsRefusesThoseBeyondIt) {
  CollectionQueue& q = Queue(/*maxWaiting=*/2);
  ASSERT_EQ(Added::kQueued, q.Add(Request("/running")));  // under way, not waiting
  auto a = Request("/a");
  ASSERT_EQ(Added::kQueued, q.Add(a));
  ASSERT_EQ(Added::kQueued, q.Add(Request("/b")));
  EXPECT_EQ(q.Add(Request("/c")), Added::kFull) << "two already wait";
  // A waiter whose client left gives its place up.
  a->gone = true;
  EXPECT_EQ(Added::kQueued, q.Add(Request("/d")));
  while (RunOne()) {
  }
  EXPECT_EQ(collections_, 2);
  EXPECT_EQ(got_, (std::vector<std::string>{"/running: 1 alone /running", "/b: 2 shared /b",
                                            "/d: 2 shared /d"}));
}

TEST_F(CollectionQueueTest, CloseDropsTheWaitingAndLetsTheRunningFinish) {
  CollectionQueue& q = Queue();
  ASSERT_EQ(Added::kQueued, q.Add(Request("/running")));
  ASSERT_EQ(Added::kQueued, q.Add(Request("/waiting")));
  q.Close();
  EXPECT_EQ(got_, (std::vector<std::string>{"/waiting: dropped"}));
  EXPECT_EQ(q.Add(Request("/late")), Added::kClosed);
  while (RunOne()) {
  }
  EXPECT_EQ(collections_, 1);
  EXPECT_EQ(got_.back(), "/running: 1 alone /running");
}

}  // namespace
}  // namespace corvane::server
