#include "common/release_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>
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

// A run that frees a big buffer (a large inventory, a request body) must not
// raise the allocator's thresholds: the next run's buffers would then come
// from a thread's arena and, freed, form a top that malloc_trim leaves.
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

// Where the line between arena and mapping lies: the buffer every upload
// makes and frees must stay in the arena (a mapping per file costs two
// system calls and fresh pages), an inventory's block must get its own.
TEST(KeepAllocatorThresholdsFixedTest, MapsInventoryBlocksButNotTheUploadBuffer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring their own allocator";
#endif
  KeepAllocatorThresholdsFixed();
  struct Case {
    const char* name;
    size_t size;
    bool mapped;
  };
  const Case kCases[] = {{"libcurl's upload buffer", 512 << 10, false},
                         {"a text map's block", 1 << 20, true},
                         {"a request body", 8 << 20, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A heap top with room would serve the block whatever the thresholds.
    ReleaseFreedMemory();
    const size_t mappedBefore = mallinfo2().hblks;
    std::unique_ptr<char[]> block(new char[c.size]);
    block[0] = 1;
    EXPECT_EQ(mallinfo2().hblks, mappedBefore + (c.mapped ? 1 : 0));
  }
}

}  // namespace
}  // namespace halvo
