#include "common/worker_pool.h"

#include <pthread.h>

namespace halvo {

WorkerPool::WorkerPool(int size, std::string name) : name_(std::move(name)) {
  if (size < 1) size = 1;
  threads_.reserve(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) threads_.emplace_back([this](std::stop_token st) { Run(st); });
}

WorkerPool::~WorkerPool() {
  Wait();
  for (auto& t : threads_) t.request_stop();
  cv_.notify_all();
  threads_.clear();
}

bool WorkerPool::Submit(const Context& ctx, Task task) {
  std::unique_lock lock(mu_);
  // A worker is free when it is idle and nothing is waiting to be taken.
  if (!ctx.Wait(cv_, lock, [&] { return idle_ > 0 && !pending_; })) return false;
  pending_ = std::move(task);
  --idle_;
  ++running_;
  lock.unlock();
  cv_.notify_all();
  return true;
}

void WorkerPool::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

void WorkerPool::Run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mu_);
  ++idle_;
  cv_.notify_all();
  for (;;) {
    if (!cv_.wait(lock, stop, [&] { return pending_.has_value(); })) return;
    Task task = std::move(*pending_);
    pending_.reset();
    lock.unlock();
    cv_.notify_all();
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; an escaping exception must not end
      // the process from a worker.
    }
    lock.lock();
    --running_;
    ++idle_;
    cv_.notify_all();
  }
}

}  // namespace halvo
