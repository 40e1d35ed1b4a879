/*
 * Runs each task on a thread of its own and keeps the threads in a list guarded by mu_. A shared
 * flag marks a task as finished; Start uses it to pick out threads to join, and Running to count
 * the rest.
 */
#include "agent/api/background_tasks.h"

#include <pthread.h>

#include <exception>

#include "common/logger.h"

namespace halvo::api {

BackgroundTasks::BackgroundTasks() : root_(Context::Background()) {}

BackgroundTasks::~BackgroundTasks() {
  // Cancelled before the joins, so that tasks watching their context can end early.
  root_.Cancel();
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  all.clear();  // joins
}

void BackgroundTasks::Start(const char* name, std::function<void(const Context&)> task) {
  std::list<Task> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([name, done, task = std::move(task), ctx = root_] {
    // Only the pointer is captured, so the text must outlive the task; a string literal does.
    pthread_setname_np(pthread_self(), name);
    try {
      task(ctx);
    } catch (const std::exception& e) {
      Log().Error("background task %s failed: %s", name, e.what());
    } catch (...) {
      Log().Error("background task %s failed", name);
    }
    done->store(true);
  });
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // Taken before the splice, after which `it` belongs to the other list.
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    tasks_.push_back(Task{done, std::move(thread)});
  }
  finished.clear();  // joins threads that have already ended, outside the lock
}

size_t BackgroundTasks::Running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += !t.done->load();
  return n;
}

}  // namespace halvo::api
