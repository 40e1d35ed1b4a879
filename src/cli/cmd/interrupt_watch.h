// Ctrl-C (SIGINT) and SIGTERM during a long command: while an
// InterruptWatch lives, both are caught, whichever thread they reach, and
// cancel Stopped() instead of ending the process, so the command can stop
// its work on the agent and say so. The destructor puts the previous
// handlers back. One at a time per process.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "common/context.h"
#include "common/unique_fd.h"

namespace halvo::cli {

class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Cancelled once a signal came.
  const Context& Stopped() const { return stopped_; }
  // The signal that came, or 0.
  int Signal() const { return signal_.load(); }

 private:
  Context stopped_;
  std::atomic<int> signal_{0};
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
  // The handler writes the signal's number into the pipe; the waiter reads it.
  UniqueFd pipeRead_;
  UniqueFd pipeWrite_;
  std::jthread waiter_;
};

}  // namespace halvo::cli
