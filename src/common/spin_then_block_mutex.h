// A mutex for short critical sections that several threads enter at a high
// rate: a thread that finds it held retries for a moment before it sleeps.
// Sleeping and waking through the kernel costs far more than such a section,
// notably on virtual machines, where a wake-up interrupts another processor.
//
// Meets the standard Lockable requirements (use with std::lock_guard).
#pragma once

#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace halvo {

class SpinThenBlockMutex {
 public:
  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      if (mu_.try_lock()) return;
      Pause();
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  static constexpr int kSpins = 200;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::mutex mu_;
};

}  // namespace halvo
