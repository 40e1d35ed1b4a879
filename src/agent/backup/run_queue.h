// RunQueue: the backup runs that wait for a run worker, and the workers.
//
// A fixed number of long-lived workers take the waiting runs oldest first,
// so no more runs go on at once than there are workers, however many are
// asked for; the others wait as a small record each, without a thread. At
// most one run of a folder waits at a time: a second one asked for while
// the first still waits is either dropped or put in its place.
//
// A run that is dropped before it starts reports Ok to its `done`: like a
// run refused because its folder is busy, it never began.
//
// Thread-safe. `execute`, `done` and `beforeStart` are called on the workers
// (`done` of a dropped run on the thread that dropped it), never under the
// queue's lock. The destructor drops the waiting runs, cancels the contexts
// of those under way and joins the workers; `execute` must end soon once
// its context is cancelled.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/context.h"
#include "common/result.h"

namespace halvo {

class RunQueue {
 public:
  struct Request {
    std::string backupFolderPath;
    bool keepHistoryCopy = true;
    bool needRestart = false;
    // Called on the worker just before the run starts; the run waits for it.
    std::function<void(const Context&)> beforeStart;
    // Told once how the run ended.
    std::function<void(const Result<void>&)> done;
  };
  // Carries out one run under `ctx`, a child of the context it was added
  // with, cancelled by Drop of its folder and by the queue's destruction.
  using Execute = std::function<Result<void>(const Context& ctx, const std::string& folder, Request& run)>;

  // `workers` below 1 counts as 1.
  RunQueue(int workers, Execute execute);
  ~RunQueue();
  RunQueue(const RunQueue&) = delete;
  RunQueue& operator=(const RunQueue&) = delete;

  // Queues a run of `folder`. When a run of the folder already waits, that
  // one stays and this one is dropped (false), or with `replace` this one
  // takes the last place and the waiting one is dropped (true).
  bool Add(const Context& ctx, const std::string& folder, Request run, bool replace);

  // The folder's waiting run is dropped, and runs of it that a worker has
  // taken are cancelled (a run taken but not yet begun then never begins).
  void Drop(const std::string& folder);

  // Runs waiting, and runs taken by a worker and not finished.
  size_t Waiting() const;
  size_t Taken() const;

 private:
  struct WaitingRun {
    std::string folder;
    Context ctx;
    Request run;
  };
  struct TakenRun {
    uint64_t id;
    std::string folder;
    Context ctx;
  };
  using WaitingList = std::list<WaitingRun>;

  void work(std::stop_token stop);
  static void tellDropped(std::vector<Request>& dropped);

  const Execute execute_;
  mutable std::mutex mu_;
  std::condition_variable_any added_;
  // Oldest first; `waitingByFolder_` finds a folder's place in it.
  WaitingList waiting_;
  std::unordered_map<std::string, WaitingList::iterator> waitingByFolder_;
  std::list<TakenRun> taken_;
  uint64_t nextID_ = 1;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;  // last: joined before the state goes
};

}  // namespace halvo
