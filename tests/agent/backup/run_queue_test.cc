#include "agent/backup/run_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace halvo {
namespace {

using namespace std::chrono_literals;

// Runs that hold their worker until the test lets them go (or their context
// is cancelled), recording which folders ran, in which order, how many at
// once, and what each run's `done` heard.
class Runs {
 public:
  RunQueue::Execute Execute() {
    return [this](const Context& ctx, const std::string& folder, RunQueue::Request& run) -> Result<void> {
      std::unique_lock lock(mu_);
      started_.push_back(folder + ":" + run.backupFolderPath);
      ++atOnce_;
      peak_ = std::max(peak_, atOnce_);
      cv_.notify_all();
      bool released = ctx.Wait(cv_, lock, [&] { return released_; });
      --atOnce_;
      if (!released) return Error("canceled");
      return Ok();
    };
  }
  RunQueue::Request Request(const std::string& backup = "/b") {
    RunQueue::Request r;
    r.backupFolderPath = backup;
    r.done = [this, id = nextDone_++](const Result<void>& result) {
      std::lock_guard lock(mu_);
      outcomes_[id].push_back(result ? "ok" : result.error().text());
      cv_.notify_all();
    };
    return r;
  }
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return started_.size() >= n; });
  }
  // Until `n` requests (in the order they were made) have heard their end.
  bool WaitDone(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return outcomes_.size() >= n; });
  }
  std::vector<std::string> Started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  // What the done of the `id`-th request heard (every call, in order).
  std::vector<std::string> Outcome(int id) const {
    std::lock_guard lock(mu_);
    auto it = outcomes_.find(id);
    return it == outcomes_.end() ? std::vector<std::string>{} : it->second;
  }
  int Peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> started_;
  std::map<int, std::vector<std::string>> outcomes_;
  int nextDone_ = 0;
  int atOnce_ = 0;
  int peak_ = 0;
  bool released_ = false;
};

TEST(RunQueueTest, NoMoreRunsThanWorkersAtOnceAndTheRestInTurn) {
  Runs runs;
  RunQueue queue(2, runs.Execute());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(queue.Add(Context::Background(), "f" + std::to_string(i), runs.Request(), false));
  ASSERT_TRUE(runs.WaitStarted(2));
  EXPECT_EQ(queue.Taken(), 2u);
  EXPECT_EQ(queue.Waiting(), 4u);
  EXPECT_EQ(runs.Started().size(), 2u);  // the others wait for a worker
  runs.ReleaseAll();
  ASSERT_TRUE(runs.WaitDone(6));
  EXPECT_EQ(runs.Peak(), 2);
  auto started = runs.Started();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"f0:/b", "f1:/b", "f2:/b", "f3:/b", "f4:/b", "f5:/b"}));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(runs.Outcome(i), std::vector<std::string>{"ok"}) << i;
}

// One worker, so the order in which runs start is the order they are taken.
TEST(RunQueueTest, AFolderWaitsOnceAndAReplacementTakesTheLastPlace) {
  Runs runs;
  RunQueue queue(1, runs.Execute());
  ASSERT_TRUE(queue.Add(Context::Background(), "busy", runs.Request(), false));  // 0: holds the worker
  ASSERT_TRUE(runs.WaitStarted(1));
  ASSERT_TRUE(queue.Add(Context::Background(), "a", runs.Request("/first"), false));  // 1
  ASSERT_TRUE(queue.Add(Context::Background(), "b", runs.Request(), false));          // 2
  // A second run of a waiting folder is dropped at once, and says so.
  EXPECT_FALSE(queue.Add(Context::Background(), "a", runs.Request("/second"), false));  // 3
  EXPECT_EQ(runs.Outcome(3), std::vector<std::string>{"ok"});
  EXPECT_EQ(queue.Waiting(), 2u);
  // A replacement drops the waiting one and goes last.
  EXPECT_TRUE(queue.Add(Context::Background(), "a", runs.Request("/third"), true));  // 4
  EXPECT_EQ(runs.Outcome(1), std::vector<std::string>{"ok"});
  EXPECT_EQ(queue.Waiting(), 2u);
  runs.ReleaseAll();
  ASSERT_TRUE(runs.WaitDone(5));
  EXPECT_EQ(runs.Started(), (std::vector<std::string>{"busy:/b", "b:/b", "a:/third"}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(runs.Outcome(i).size(), 1u) << i;  // each told once
}

TEST(RunQueueTest, DropRemovesAWaitingRunAndCancelsATakenOne) {
  Runs runs;
  RunQueue queue(1, runs.Execute());
  ASSERT_TRUE(queue.Add(Context::Background(), "running", runs.Request(), false));  // 0
  ASSERT_TRUE(runs.WaitStarted(1));
  ASSERT_TRUE(queue.Add(Context::Background(), "waiting", runs.Request(), false));  // 1
  Context gaveUp = Context::Background();
  ASSERT_TRUE(queue.Add(gaveUp, "caller-gave-up", runs.Request(), false));  // 2
  ASSERT_TRUE(queue.Add(Context::Background(), "last", runs.Request(), false));  // 3

  queue.Drop("waiting");
  EXPECT_EQ(runs.Outcome(1), std::vector<std::string>{"ok"});
  gaveUp.Cancel();
  queue.Drop("running");  // its context is cancelled; the worker moves on
  ASSERT_TRUE(runs.WaitDone(3));
  EXPECT_EQ(runs.Outcome(0), std::vector<std::string>{"canceled"});
  ASSERT_TRUE(runs.WaitStarted(2));
  runs.ReleaseAll();
  ASSERT_TRUE(runs.WaitDone(4));
  // Neither the dropped run nor the one whose caller gave up ever ran.
  EXPECT_EQ(runs.Started(), (std::vector<std::string>{"running:/b", "last:/b"}));
  EXPECT_EQ(runs.Outcome(2), std::vector<std::string>{"ok"});
  EXPECT_EQ(queue.Taken(), 0u);
  EXPECT_EQ(queue.Waiting(), 0u);
}

TEST(RunQueueTest, DestructionDropsTheWaitingAndCancelsTheRunning) {
  Runs runs;
  {
    RunQueue queue(2, runs.Execute());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.Add(Context::Background(), "f" + std::to_string(i), runs.Request(), false));
    ASSERT_TRUE(runs.WaitStarted(2));
  }  // never released: only the cancellation ends the two runs
  EXPECT_EQ(runs.Started().size(), 2u);
  int canceled = 0, dropped = 0;
  for (int i = 0; i < 5; ++i) {
    auto outcome = runs.Outcome(i);
    ASSERT_EQ(outcome.size(), 1u) << i;
    canceled += outcome[0] == "canceled";
    dropped += outcome[0] == "ok";
  }
  EXPECT_EQ(canceled, 2);
  EXPECT_EQ(dropped, 3);
}

}  // namespace
}  // namespace halvo
