/*
 * Gives each piece of work a thread of its own and keeps the matching Task in a locked list. The
 * thread sets done as its last step, and TakeFinished unlinks the tasks that have it set.
 * Destroying the unlinked tasks joins their threads, which happens outside the lock so that other
 * callers are not held up.
 */
#include "agent/events/background_tasks.h"

#include <pthread.h>

#include <exception>

#include "common/logger.h"

namespace halvo {

std::list<std::unique_ptr<BackgroundTasks::Task>> BackgroundTasks::TakeFinished() {
  return tasks_.With([](auto& tasks) {
    std::list<std::unique_ptr<Task>> finished;
    for (auto it = tasks.begin(); it != tasks.end();) {
      // Fetched before the splice, which moves the node into finished; stepping on from it
      // afterwards would walk the wrong list.
      auto next = std::next(it);
      if ((*it)->done.load()) finished.splice(finished.end(), tasks, it);
      it = next;
    }
    return finished;
  });
}

void BackgroundTasks::Start(const char* name, std::function<void()> work) {
  TakeFinished();  // joined here, outside the lock, as the list goes away
  auto task = std::make_unique<Task>();
  Task* raw = task.get();
  raw->thread = std::jthread([raw, name, work = std::move(work)] {
    pthread_setname_np(pthread_self(), name);
    // An exception leaving the thread's function would end the whole process.
    try {
      work();
    } catch (const std::exception& e) {
      Log().Error("background task %s failed: %s", name, e.what());
    } catch (...) {
      Log().Error("background task %s failed", name);
    }
    // Must stay the last use of raw: from here on another Start may collect the Task, join it and
    // free it.
    raw->done.store(true);
  });
  tasks_.With([&](auto& tasks) { tasks.push_back(std::move(task)); });
}

void BackgroundTasks::JoinAll() {
  auto all = tasks_.With([](auto& tasks) {
    std::list<std::unique_ptr<Task>> out;
    out.swap(tasks);
    return out;
  });
  all.clear();  // joins, outside the lock
}

size_t BackgroundTasks::Size() const {
  return tasks_.With([](const auto& tasks) { return tasks.size(); });
}

}  // namespace halvo
