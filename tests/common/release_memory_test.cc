#include "common/release_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace halvo
