// Tasks that outlive the request that started them (the backup run of an
// accepted start request).
//
// Each task runs on its own named thread with a root context that belongs
// to this set: no request, and no server shutdown, ends it. Destroying the
// set cancels that context and joins every task, so nothing is left running
// unowned; a graceful shutdown of the server does not wait for them.
// Finished tasks are joined when the next one starts. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "common/context.h"

namespace halvo::api {

class BackgroundTasks {
 public:
  BackgroundTasks();
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // `name` is the thread name (at most 15 characters). An exception that
  // escapes `task` is logged.
  void Start(const char* name, std::function<void(const Context&)> task);

  // Tasks that have not finished yet.
  size_t Running() const;

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  Context root_;
  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace halvo::api
