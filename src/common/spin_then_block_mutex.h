// A mutex for short critical sections that several threads enter at a high
// rate: a thread that finds it held retries for a moment before it sleeps.
// Sleeping and waking through the kernel costs far more than such a section,
// notably on virtual machines, where a wake-up interrupts another processor.
//
// While it waits, a thread only reads the lock word and tries to take it
// when it looks free, so waiting threads do not pull the word away from the
// holder with failed writes. Sleeping and waking go through the word itself
// (std::atomic wait/notify, a futex on Linux), and unlocking makes no system
// call unless a thread sleeps.
//
// Meets the standard Lockable requirements (use with std::lock_guard).
#pragma once

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace halvo {

class SpinThenBlockMutex {
 public:
  void lock() {
    int expected = kFree;
    if (state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire)) return;
    for (int i = 0; i < kSpins; ++i) {
      Pause();
      if (state_.load(std::memory_order_relaxed) == kFree) {
        expected = kFree;
        if (state_.compare_exchange_weak(expected, kLocked, std::memory_order_acquire)) return;
      }
    }
    // Mark the lock as having sleepers; whoever unlocks it then wakes one.
    while (state_.exchange(kLockedWithSleepers, std::memory_order_acquire) != kFree) {
      state_.wait(kLockedWithSleepers, std::memory_order_relaxed);
    }
  }
  bool try_lock() {
    int expected = kFree;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kLockedWithSleepers) state_.notify_one();
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kLocked = 1;
  static constexpr int kLockedWithSleepers = 2;
  static constexpr int kSpins = 400;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::atomic<int> state_{kFree};
};

}  // namespace halvo
