#include "common/release_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace halvo {
namespace {

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// What a run leaves behind: many small blocks made and freed on a thread
// that has ended, with one block still held above them, so the allocator
// cannot give the space back by shrinking its heap from the top.
TEST(ReleaseFreedMemoryTest, GivesBackWhatAnEndedThreadFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring their own allocator";
#endif
  constexpr size_t kBlocks = 256 * 1024;
  constexpr size_t kBlockSize = 256;  // 64 MiB in all
  std::unique_ptr<char[]> pin;
  std::thread([&] {
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(kBlocks);
    for (size_t i = 0; i < kBlocks; ++i) {
      blocks.emplace_back(new char[kBlockSize]);
      blocks.back()[0] = static_cast<char>(i);  // touched, so resident
    }
    pin.reset(new char[kBlockSize]);
  }).join();
  const int64_t freed = ResidentBytes();
  ReleaseFreedMemory();
  const int64_t released = ResidentBytes();
  EXPECT_LT(released, freed - 32 * 1024 * 1024) << "resident before " << freed << ", after " << released;
}

// A run that frees a big buffer (a large inventory, a request body) used to
// raise the allocator's thresholds, so that the next run's buffers stayed in
// its thread's arena: freed, they form a top that is never given back.
TEST(KeepAllocatorThresholdsFixedTest, ARunAfterABigOneGivesItsMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring their own allocator";
#endif
  KeepAllocatorThresholdsFixed();
  constexpr size_t kBig = 24 << 20;
  constexpr size_t kBlocks = 64;
  constexpr size_t kBlockSize = 512 << 10;  // 32 MiB in all
  std::unique_ptr<char[]> big;  // out here, so that the compiler keeps it
  std::thread([&] {
    big.reset(new char[kBig]);
    std::memset(big.get(), 1, kBig);
    big.reset();
  }).join();
  ReleaseFreedMemory();
  const int64_t before = ResidentBytes();
  std::thread([&] {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (size_t i = 0; i < kBlocks; ++i) {
      blocks.emplace_back(new char[kBlockSize]);
      std::memset(blocks.back().get(), static_cast<int>(i), kBlockSize);
    }
    while (!blocks.empty()) blocks.pop_back();  // newest first, as a run unwinds
  }).join();
  ReleaseFreedMemory();
  const int64_t after = ResidentBytes();
  EXPECT_LT(after, before + 8 * 1024 * 1024) << "resident before " << before << ", after " << after;
}

}  // namespace
}  // namespace halvo
