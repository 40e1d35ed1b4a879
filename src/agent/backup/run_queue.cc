/*
 * Hands waiting runs to a fixed set of threads. Add appends a run and indexes it by folder; a
 * worker moves the oldest one out and notes it in taken_, so Drop and the destructor can reach a
 * run in either place. One mutex guards both lists, the index and stopping_, while callbacks and
 * cancellations happen after it is released. The list and its index change together under that
 * lock, so a stored iterator stays valid.
 */
#include "agent/backup/run_queue.h"

#include <exception>
#include <iterator>

#include "common/logger.h"
#include "common/platform/thread_name.h"

namespace halvo {

RunQueue::RunQueue(int workers, Execute execute) : execute_(std::move(execute)) {
  const int n = workers < 1 ? 1 : workers;
  workers_.reserve(static_cast<size_t>(n));
  // The threads use the queue's other members at once; those are already built because workers_ is
  // declared last.
  for (int i = 0; i < n; ++i) workers_.emplace_back([this](std::stop_token stop) { work(stop); });
}

RunQueue::~RunQueue() {
  std::vector<Request> dropped;
  std::vector<Context> underWay;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& w : waiting_) dropped.push_back(std::move(w.run));
    waiting_.clear();
    waitingByFolder_.clear();
    for (const auto& t : taken_) underWay.push_back(t.ctx);
  }
  added_.notify_all();
  for (const auto& ctx : underWay) ctx.Cancel();
  tellDropped(dropped);
  workers_.clear();  // joins; each ends once its run has
}

bool RunQueue::Add(const Context& ctx, const std::string& folder, Request run, bool replace) {
  std::vector<Request> dropped;
  bool added = false;
  {
    std::lock_guard lock(mu_);
    auto it = waitingByFolder_.find(folder);
    // Once the destructor has set stopping_, even a replacing run is refused.
    if (stopping_ || (it != waitingByFolder_.end() && !replace)) {
      dropped.push_back(std::move(run));
    } else {
      if (it != waitingByFolder_.end()) {
        dropped.push_back(std::move(it->second->run));
        waiting_.erase(it->second);
        waitingByFolder_.erase(it);
      }
      // A replacement loses the old place: with A, B waiting, replacing A gives B, A. WithCancel
      // lets Drop end this run without ending the caller's context.
      waiting_.push_back(WaitingRun{folder, ctx.WithCancel(), std::move(run)});
      waitingByFolder_.emplace(folder, std::prev(waiting_.end()));
      added = true;
    }
  }
  if (added) added_.notify_one();
  tellDropped(dropped);
  return added;
}

void RunQueue::Drop(const std::string& folder) {
  std::vector<Request> dropped;
  std::vector<Context> underWay;
  {
    std::lock_guard lock(mu_);
    if (auto it = waitingByFolder_.find(folder); it != waitingByFolder_.end()) {
      dropped.push_back(std::move(it->second->run));
      waiting_.erase(it->second);
      waitingByFolder_.erase(it);
    }
    // Add checks waiting runs only, so several workers may hold runs of one folder; each match is
    // cancelled.
    for (const auto& t : taken_) {
      if (t.folder == folder) underWay.push_back(t.ctx);
    }
  }
  for (const auto& ctx : underWay) ctx.Cancel();
  tellDropped(dropped);
}

size_t RunQueue::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

size_t RunQueue::Taken() const {
  std::lock_guard lock(mu_);
  return taken_.size();
}

void RunQueue::tellDropped(std::vector<Request>& dropped) {
  for (auto& run : dropped) {
    if (run.done) run.done(Ok());
  }
}

void RunQueue::work(std::stop_token stop) {
  platform::SetThreadName("backup-run");
  for (;;) {
    WaitingList mine;
    uint64_t id = 0;
    {
      std::unique_lock lock(mu_);
      added_.wait(lock, stop, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_ || stop.stop_requested()) return;
      // Splicing moves the node without copying the request. It shares one critical section with
      // the push to taken_, so Drop cannot find the run in neither list.
      mine.splice(mine.end(), waiting_, waiting_.begin());
      waitingByFolder_.erase(mine.front().folder);
      id = nextID_++;
      taken_.push_back(TakenRun{id, mine.front().folder, mine.front().ctx});
    }
    WaitingRun& run = mine.front();
    Result<void> result = Ok();
    // A run whose context ended while it waited (its caller gave up, or it
    // was stopped) never begins.
    if (!run.ctx.Done()) {
      // An exception that left the thread function would terminate the process.
      try {
        result = execute_(run.ctx, run.folder, run.run);
      } catch (const std::exception& e) {
        Log().Error("backup run of folder %s failed: %s", run.folder, e.what());
        result = Error(std::string("backup run failed: ") + e.what());
      } catch (...) {
        Log().Error("backup run of folder %s failed", run.folder);
        result = Error("backup run failed");
      }
    }
    {
      // The entry goes before `done` is called, so Taken() no longer counts this run by then.
      std::lock_guard lock(mu_);
      for (auto it = taken_.begin(); it != taken_.end(); ++it) {
        if (it->id == id) {
          taken_.erase(it);
          break;
        }
      }
    }
    if (run.run.done) run.run.done(result);
  }
}

}  // namespace halvo
