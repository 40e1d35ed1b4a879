// A fixed number of worker threads with no queue of their own: Submit hands
// a task to a free worker and waits while all are busy, so the submitter is
// never more than `size` tasks ahead of the finished ones.
//
// Submit and Wait are called from one thread (the submitter); the tasks run
// on the workers. The destructor waits for running tasks and joins.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"

namespace halvo {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  // `size` below 1 counts as 1. `name` names the threads (at most 15 bytes).
  WorkerPool(int size, std::string name);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Waits for a free worker, then hands it `task`. Returns false (and drops
  // the task) when `ctx` is done before a worker is free.
  bool Submit(const Context& ctx, Task task);

  // Waits until every submitted task has finished.
  void Wait();

 private:
  void Run(std::stop_token stop);

  // Each change wakes only the side that waits for it: a handed task one
  // worker, a finished task the submitter. Waking everyone on every change
  // cost more than a small upload.
  std::mutex mu_;
  std::condition_variable_any handed_;    // workers wait for a task
  std::condition_variable_any finished_;  // the submitter waits for a free worker
  // Tasks handed to free workers that have not yet taken them; never more
  // than the free workers, since `busy_` counts them too.
  std::deque<Task> handedTasks_;
  int busy_ = 0;  // tasks handed and not yet finished
  const int size_;
  std::string name_;
  std::vector<std::jthread> threads_;  // last: joined before the state goes
};

}  // namespace halvo
