/*
 * Runs each task on its own thread and keeps a Task record for it in a guarded list. The thread
 * marks its record done as its last step; a later Start moves such records out under the lock and
 * destroys them after releasing it, which joins their threads.
 */
#include "common/background_tasks.h"

#include <exception>

#include "common/logger.h"
#include "common/platform/thread_name.h"

namespace halvo {

BackgroundTasks::BackgroundTasks(const Context& parent) : ctx_(parent.WithCancel()) {}

BackgroundTasks::~BackgroundTasks() {
  ctx_.Cancel();
  JoinAll();
}

BackgroundTasks::TaskList BackgroundTasks::TakeFinished() {
  return tasks_.With([](TaskList& tasks) {
    TaskList finished;
    for (auto it = tasks.begin(); it != tasks.end();) {
      // Taken before the splice, which moves the node into the other list, where ++it would then
      // continue.
      auto next = std::next(it);
      if ((*it)->done.load()) finished.splice(finished.end(), tasks, it);
      it = next;
    }
    return finished;
  });
}

void BackgroundTasks::Start(const char* name, std::function<void(const Context&)> task) {
  TakeFinished();  // joined here, outside the lock, as the list goes away
  auto owned = std::make_unique<Task>();
  Task* raw = owned.get();
  // The raw pointer stays valid because the Task is on the heap and its destructor joins the
  // thread. The name is captured as a pointer too, so its text must outlive the task.
  raw->thread = std::jthread([raw, name, ctx = ctx_, task = std::move(task)] {
    platform::SetThreadName(name);
    try {
      task(ctx);
    } catch (const std::exception& e) {
      Log().Error("background task %s failed: %s", name, e.what());
    } catch (...) {
      Log().Error("background task %s failed", name);
    }
    raw->done.store(true);
  });
  tasks_.With([&](TaskList& tasks) { tasks.push_back(std::move(owned)); });
}

void BackgroundTasks::JoinAll() {
  TaskList all = tasks_.With([](TaskList& tasks) { return std::exchange(tasks, TaskList{}); });
  all.clear();  // joins, outside the lock
}

size_t BackgroundTasks::Size() const {
  return tasks_.With([](const TaskList& tasks) { return tasks.size(); });
}

size_t BackgroundTasks::Running() const {
  return tasks_.With([](const TaskList& tasks) {
    size_t n = 0;
    for (const auto& t : tasks) n += !t->done.load();
    return n;
  });
}

}  // namespace halvo
