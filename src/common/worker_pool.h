// A fixed number of worker threads with no queue of their own: Submit hands
// a task to a free worker and waits while all are busy, so the submitter is
// never more than `size` tasks ahead of the finished ones.
//
// Submit and Wait are called from one thread (the submitter); the tasks run
// on the workers. The destructor waits for running tasks and joins.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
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

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Task> pending_;
  int idle_ = 0;
  int running_ = 0;
  std::string name_;
  std::vector<std::jthread> threads_;  // last: joined before the state goes
};

}  // namespace halvo
