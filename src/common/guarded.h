// A value that can only be reached while holding its own lock.
//   sessions_.With([&](auto& t) { t.erase(path); });
// Keep the callback short: copy out what you need, then log, call out or do
// I/O after With returns.
#pragma once

#include <mutex>
#include <utility>

namespace halvo {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  template <typename F>
  decltype(auto) With(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <typename F>
  decltype(auto) With(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_;
};

}  // namespace halvo
