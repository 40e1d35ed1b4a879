/*
 * Checks the lifetime rules of BackgroundTasks: a task ends when its context or the parent context
 * is cancelled, and its thread is joined by the destructor, by JoinAll or by a later Start. The
 * tasks write to local variables by reference, so they have to be joined before those variables go
 * away.
 */
#include "common/background_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "support/log_capture.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;

// Blocks until ctx is cancelled.
void WaitForCancel(const Context& ctx) {
  // Nothing notifies cv and the predicate stays false, so only the context can end the wait.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  ctx.Wait(cv, lock, [] { return false; });
}

TEST(BackgroundTasksTest, DestructionCancelsAndJoinsRunningTasks) {
  std::atomic<bool> sawCancel{false};
  std::atomic<bool> started{false};
  {
    BackgroundTasks tasks;
    tasks.Start("test-task", [&](const Context& ctx) {
      started = true;
      WaitForCancel(ctx);
      sawCancel = ctx.Done();
    });
    // The limit keeps the loop from spinning forever if the task does not start.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!started && std::chrono::steady_clock::now() < deadline) Context::Background().SleepFor(1ms);
    // The task has set started and then waits for a cancel that has not come yet, so it must still
    // count as running.
    EXPECT_EQ(tasks.Running(), 1u);
  }
  // The destructor returned, so the task has ended, through its context.
  EXPECT_TRUE(sawCancel);
}

TEST(BackgroundTasksTest, TasksEndWithTheParentContext) {
  Context parent = Context::Background().WithCancel();
  BackgroundTasks tasks(parent);
  std::atomic<bool> ended{false};
  tasks.Start("test-task", [&](const Context& ctx) {
    WaitForCancel(ctx);
    ended = true;
  });
  parent.Cancel();
  tasks.JoinAll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(tasks.Size(), 0u);
}

TEST(BackgroundTasksTest, DestructionWaitsForRunningWork) {
  std::atomic<bool> ran{false};
  {
    BackgroundTasks tasks;
    tasks.Start("test-task", [&](const Context&) {
      std::this_thread::yield();
      ran = true;
    });
  }
  EXPECT_TRUE(ran.load());
}

TEST(BackgroundTasksTest, FinishedTasksAreJoinedWhenTheNextStarts) {
  BackgroundTasks tasks;
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  constexpr int kTasks = 50;
  for (int i = 0; i < kTasks; ++i) {
    tasks.Start("test-task", [&](const Context&) {
      std::lock_guard lock(mu);
      ++finished;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    // Lets each task do its work before the next Start. Its thread may still be on the way out
    // then, so the check below asks for fewer than 50 held threads and not for an exact number.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return finished == i + 1; }));
  }
  // Each start reaps the threads that have finished by then; without reaping
  // every one of them would still be held.
  EXPECT_LT(tasks.Size(), static_cast<size_t>(kTasks));
  tasks.JoinAll();
  EXPECT_EQ(tasks.Size(), 0u);
  EXPECT_EQ(tasks.Running(), 0u);
}

TEST(BackgroundTasksTest, EscapingExceptionsAreLoggedAndContained) {
  testing::LogCapture log;
  BackgroundTasks tasks;
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) {
    tasks.Start("test-task", [&](const Context&) {
      ++ran;
      // An exception that leaves the function of a plain std::thread ends the program, so it has
      // to be caught around the task.
      throw std::runtime_error("boom");
    });
  }
  tasks.JoinAll();
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(tasks.Running(), 0u);
  EXPECT_NE(log.Err().find("ERROR: background task test-task failed: boom\n"), std::string::npos) << log.Err();
}

}  // namespace
}  // namespace halvo
