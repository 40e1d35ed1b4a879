// A queue with room for one serve result: the listen error, or how serving
// ended (Ok after a graceful shutdown, the "server closed" result).
// Putting never blocks. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/context.h"
#include "common/result.h"

namespace halvo::api {

class ErrorQueue {
 public:
  // False (and the value is dropped) when the queue already holds one.
  bool TryPut(Result<void> result);
  std::optional<Result<void>> TryTake();
  // Waits for the value; std::nullopt when ctx ends first.
  std::optional<Result<void>> Take(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Result<void>> value_;
};

}  // namespace halvo::api
