#include "common/worker_pool.h"

#include "common/platform/thread_name.h"

namespace halvo {

WorkerPool::WorkerPool(int size, std::string name) : size_(size < 1 ? 1 : size), name_(std::move(name)) {
  threads_.reserve(static_cast<size_t>(size_));
  for (int i = 0; i < size_; ++i) threads_.emplace_back([this](std::stop_token st) { Run(st); });
}

WorkerPool::~WorkerPool() {
  Wait();
  for (auto& t : threads_) t.request_stop();
  threads_.clear();  // each worker's wait ends with its stop request
}

bool WorkerPool::Submit(const Context& ctx, Task task) {
  std::unique_lock lock(mu_);
  if (!ctx.Wait(finished_, lock, [&] { return busy_ < size_; })) return false;
  handedTasks_.push_back(std::move(task));
  ++busy_;
  lock.unlock();
  handed_.notify_one();
  return true;
}

void WorkerPool::Wait() {
  std::unique_lock lock(mu_);
  finished_.wait(lock, [&] { return busy_ == 0; });
}

void WorkerPool::Run(std::stop_token stop) {
  platform::SetThreadName(name_.c_str());
  std::unique_lock lock(mu_);
  for (;;) {
    if (!handed_.wait(lock, stop, [&] { return !handedTasks_.empty(); })) return;
    Task task = std::move(handedTasks_.front());
    handedTasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; an escaping exception must not end
      // the process from a worker.
    }
    task = nullptr;  // what the task holds goes before the submitter hears of it
    lock.lock();
    --busy_;
    finished_.notify_one();  // only the submitter waits for this
  }
}

}  // namespace halvo
