// The scan stage's two walks over one folder, made the way a backup run makes
// them: FileSizes, then FileHashes with the callback that counts the
// remaining files down in the run's property map.
//   scan_bench FOLDER [SCAN_THROTTLING [sizes|hashes|both [RULES]]]
// (the third argument makes only one of the walks, to see where time goes;
// RULES is "none" for walks without rules, "empty" for a folder's rules
// without patterns, which still look for cache tags, or a file whose text
// the walks use as the folder's ignore file).
// Prints one line: files, sizes ms, hashes ms, total ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>
#include <memory>
#include <mutex>
#include <string>

#include "agent/events/property_map.h"
#include "common/fs_walk.h"
#include "common/ignore/folder_rules.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [SCAN_THROTTLING]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const int limit = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::string only = argc > 3 && std::string(argv[3]) != "both" ? argv[3] : "";
  const std::string rulesArg = argc > 4 ? argv[4] : "none";
  std::unique_ptr<halvo::ignore::FolderRules> rules;
  if (rulesArg == "empty") {
    rules = std::make_unique<halvo::ignore::FolderRules>(std::nullopt);
  } else if (rulesArg != "none") {
    std::ifstream in(rulesArg, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", rulesArg.c_str());
      return 2;
    }
    std::vector<halvo::ignore::Problem> problems;
    rules = std::make_unique<halvo::ignore::FolderRules>(std::string(std::istreambuf_iterator<char>(in), {}), &problems);
    if (!problems.empty()) {
      std::fprintf(stderr, "%s: line %d: %s\n", rulesArg.c_str(), problems[0].line, problems[0].reason.c_str());
      return 2;
    }
  }
  auto ctx = halvo::Context::Background();
  auto props = std::make_shared<halvo::PropertyMap>();
  using Clock = std::chrono::steady_clock;

  auto t0 = Clock::now();
  halvo::FileSizeMap sizes;
  halvo::Result<void> s;
  if (only != "hashes") s = halvo::FileSizes(ctx, folder, limit, nullptr, sizes, rules.get());
  auto t1 = Clock::now();
  std::mutex remainingMu;
  int64_t remaining = static_cast<int64_t>(sizes.size());
  halvo::FileHashMap hashes;
  hashes.reserve(sizes.size());  // as the scan stage does
  halvo::Result<void> h;
  if (only != "sizes") h = halvo::FileHashes(ctx, folder, limit,
                             [&](const std::string&) {
                               std::lock_guard lock(remainingMu);
                               --remaining;
                               props->Store("remaining_count", std::to_string(remaining));
                             },
                             hashes, rules.get());
  auto t2 = Clock::now();
  if (!s || !h) {
    std::fprintf(stderr, "%s\n", (!s ? s.error() : h.error()).text().c_str());
    return 1;
  }
  if (only.empty() && hashes.size() != sizes.size()) {
    std::fprintf(stderr, "sizes %zu, hashes %zu\n", sizes.size(), hashes.size());
    return 1;
  }
  using ms = std::chrono::duration<double, std::milli>;
  std::printf("files %zu sizes_ms %.1f hashes_ms %.1f total_ms %.1f\n", std::max(hashes.size(), sizes.size()), ms(t1 - t0).count(),
              ms(t2 - t1).count(), ms(t2 - t0).count());
  return 0;
}
