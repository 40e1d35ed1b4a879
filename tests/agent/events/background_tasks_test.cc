/*
 * Runs small tasks through BackgroundTasks and checks how their threads are collected: a later
 * start joins finished ones, JoinAll empties the set, and destruction waits for work still
 * running. An exception that leaves a task must reach the log with the task's name instead of
 * ending the process.
 */
#include "agent/events/background_tasks.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/log_capture.h"

namespace halvo {
namespace {

TEST(BackgroundTasksTest, FinishedTasksAreJoinedWhenTheNextStarts) {
  BackgroundTasks tasks;
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  constexpr int kTasks = 50;
  for (int i = 0; i < kTasks; ++i) {
    tasks.Start("test-task", [&] {
      std::lock_guard lock(mu);
      ++finished;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    // The task has counted itself here, but its thread may not have ended yet, so the size check
    // after the loop only asks for fewer than 50.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return finished == i + 1; }));
  }
  // Each start reaps the threads that have finished by then; without reaping
  // every one of them would still be held.
  EXPECT_LT(tasks.Size(), static_cast<size_t>(kTasks));
  tasks.JoinAll();
  EXPECT_EQ(tasks.Size(), 0u);
}

TEST(BackgroundTasksTest, DestructionWaitsForRunningWork) {
  std::atomic<bool> ran{false};
  {
    BackgroundTasks tasks;
    tasks.Start("test-task", [&] {
      std::this_thread::yield();
      ran = true;
    });
  }
  EXPECT_TRUE(ran.load());
}

TEST(BackgroundTasksTest, EscapingExceptionIsLogged) {
  testing::LogCapture log;
  BackgroundTasks tasks;
  tasks.Start("test-task", [] { throw std::runtime_error("boom"); });
  tasks.JoinAll();
  EXPECT_NE(log.Err().find("ERROR: background task test-task failed: boom\n"), std::string::npos) << log.Err();
}

}  // namespace
}  // namespace halvo
