// Threads for work that outlives whoever started it and that nobody awaits:
// an accepted start request's backup run, an event publication, the agent's
// long-running tasks. The set owns every thread, so none outlives what it
// uses: finished threads are joined when the next one starts, the others
// when the set is destroyed.
//
// Each task gets the set's context, a child of the parent given at
// construction. Destroying the set cancels that context and then joins, so
// tasks that watch it end quickly; JoinAll only joins.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "common/context.h"
#include "common/guarded.h"

namespace halvo {

class BackgroundTasks {
 public:
  explicit BackgroundTasks(const Context& parent = Context::Background());
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs `task` on a thread of its own named `name` (at most 15 characters).
  // An exception escaping `task` is logged.
  void Start(const char* name, std::function<void(const Context&)> task);
  // Waits for every thread started so far.
  void JoinAll();

  // Threads started and not yet joined.
  size_t Size() const;
  // Tasks that have not finished yet.
  size_t Running() const;

 private:
  struct Task {
    std::atomic<bool> done{false};  // before `thread`: outlives the join
    std::jthread thread;
  };
  using TaskList = std::list<std::unique_ptr<Task>>;
  TaskList TakeFinished();

  const Context ctx_;
  Guarded<TaskList> tasks_;
};

}  // namespace halvo
