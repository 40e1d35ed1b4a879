// Times the scan's two walks (sizes, then hashes) over one folder:
//   scan_hashes FOLDER [CONCURRENCY]
// Compare with `find FOLDER -type f -print0 | xargs -0 -P4 xxhsum -H1`.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/fs_walk.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [CONCURRENCY]\n", argv[0]);
    return 2;
  }
  std::string folder = argv[1];
  int concurrency = argc > 2 ? std::atoi(argv[2]) : 4;
  auto ctx = halvo::Context::Background();
  auto t0 = std::chrono::steady_clock::now();
  halvo::FileSizeMap sizes;
  auto s = halvo::FileSizes(ctx, folder, concurrency, nullptr, sizes);
  auto t1 = std::chrono::steady_clock::now();
  halvo::FileHashMap hashes;
  auto h = halvo::FileHashes(ctx, folder, concurrency, nullptr, hashes);
  auto t2 = std::chrono::steady_clock::now();
  if (!s || !h) {
    std::fprintf(stderr, "%s\n", (!s ? s.error() : h.error()).text().c_str());
    return 1;
  }
  using ms = std::chrono::duration<double, std::milli>;
  std::printf("%zu files: sizes %.0f ms, hashes %.0f ms, total %.0f ms\n", hashes.size(), ms(t1 - t0).count(),
              ms(t2 - t1).count(), ms(t2 - t0).count());
  return 0;
}
