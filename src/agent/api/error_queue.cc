/*
 * Holds at most one result in an optional under a mutex; the first one put stays until a taker
 * removes it.
 */
#include "agent/api/error_queue.h"

namespace halvo::api {

bool ErrorQueue::TryPut(Result<void> result) {
  {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_.emplace(std::move(result));
  }
  cv_.notify_all();
  return true;
}

std::optional<Result<void>> ErrorQueue::TryTake() {
  std::lock_guard lock(mu_);
  std::optional<Result<void>> out;
  // A swap leaves value_ empty, whereas a moved-from optional would still count as full.
  out.swap(value_);
  return out;
}

std::optional<Result<void>> ErrorQueue::Take(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!ctx.Wait(cv_, lock, [&] { return value_.has_value(); })) return std::nullopt;
  std::optional<Result<void>> out;
  out.swap(value_);
  return out;
}

}  // namespace halvo::api
