/*
 * Tests a group of named background tasks: each gets a context, finished ones drop out of the
 * count, and destroying the group cancels and joins those still running.
 */
#include "agent/api/background_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "support/log_capture.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundTasksTest, DestructionCancelsAndJoinsRunningTasks) {
  // Both flags live outside the inner scope because the task still writes to them while the group
  // is being destroyed.
  std::atomic<bool> sawCancel{false};
  std::atomic<bool> started{false};
  {
    BackgroundTasks tasks;
    tasks.Start("test-task", [&](const Context& ctx) {
      started = true;
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate stays false, so only cancellation can end this wait.
      ctx.Wait(cv, lock, [] { return false; });  // until cancelled
      sawCancel = ctx.Done();
    });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!started && std::chrono::steady_clock::now() < deadline) Context::Background().SleepFor(1ms);
    EXPECT_EQ(tasks.Running(), 1u);
  }
  // The destructor returned, so the task has ended, through its context.
  EXPECT_TRUE(sawCancel);
}

TEST(BackgroundTasksTest, FinishedTasksAreReapedAndExceptionsContained) {
  halvo::testing::LogCapture logs;
  BackgroundTasks tasks;
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) {
    tasks.Start("test-task", [&](const Context&) {
      ++ran;
      throw std::runtime_error("boom");
    });
  }
  // Each task counts before it throws, so ran can reach 5 while tasks are still unwinding. The
  // loop therefore waits for Running() to reach 0 as well.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((ran < 5 || tasks.Running() > 0) && std::chrono::steady_clock::now() < deadline) Context::Background().SleepFor(1ms);
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(tasks.Running(), 0u);
  EXPECT_NE(logs.Err().find("ERROR: background task test-task failed: boom"), std::string::npos);
}

}  // namespace
}  // namespace halvo::api
