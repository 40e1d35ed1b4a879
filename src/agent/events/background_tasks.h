// Threads for fire-and-forget work that nobody awaits (event publications).
// The set owns them so that none outlives what it uses: finished threads are
// joined when the next one starts, the others when the set is destroyed
// (callers make that quick by cancelling the work first).
//
// Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "common/guarded.h"

namespace halvo {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() { JoinAll(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs `work` on a thread of its own named `name` (at most 15 characters).
  // An exception escaping `work` is logged.
  void Start(const char* name, std::function<void()> work);
  // Waits for every thread started so far.
  void JoinAll();
  // Threads started and not yet joined.
  size_t Size() const;

 private:
  struct Task {
    std::atomic<bool> done{false};  // before `thread`: outlives the join
    std::jthread thread;
  };
  std::list<std::unique_ptr<Task>> TakeFinished();

  Guarded<std::list<std::unique_ptr<Task>>> tasks_;
};

}  // namespace halvo
