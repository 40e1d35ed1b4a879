// The scan stage over one folder, made the way a backup run makes it: one
// walk (FileSizesSettlingHashes) that takes every size and the hashes the
// cache holds, then HashFilesToRead for the rest, with the callback that
// counts the remaining files down in the run's property map (the files the
// cache settled first, one by one); with --cache, the folder's
// hash cache in the config folder DIR is loaded before and saved after, as
// a run does (--forget starts without it: a first run).
//   scan_bench FOLDER [SCAN_THROTTLING [sizes|hashes|both [RULES]]] [--cache DIR [--forget]]
// (sizes or hashes makes only one of the older walks, FileSizes or
// FileHashes, to see where time goes;
// RULES is "none" for walks without rules, "empty" for a folder's rules
// without patterns, which still look for cache tags, or a file whose text
// the walks use as the folder's ignore file).
// Prints one line: files, sizes ms, hashes ms, total ms, the bytes the
// process read (rchar of /proc/self/io, the cache file included) and the
// bytes of file content hashed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#include <memory>
#include <mutex>
#include <string>

#include "agent/backup/hash_cache_store.h"
#include "agent/events/property_map.h"
#include "common/fs_walk.h"
#include "common/ignore/folder_rules.h"
#include "common/xxhash_file.h"

namespace {

long long ReadChars() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::string cacheDir;
  bool forget = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cache" && i + 1 < argc) {
      cacheDir = argv[++i];
    } else if (a == "--forget") {
      forget = true;
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) {
    std::fprintf(stderr, "usage: %s FOLDER [SCAN_THROTTLING [sizes|hashes|both [RULES]]] [--cache DIR [--forget]]\n", argv[0]);
    return 2;
  }
  const std::string folder = args[0];
  const int limit = args.size() > 1 ? std::atoi(args[1].c_str()) : 4;
  const std::string only = args.size() > 2 && args[2] != "both" ? args[2] : "";
  const std::string rulesArg = args.size() > 3 ? args[3] : "none";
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
  if (forget) std::filesystem::remove(halvo::HashCachePath(cacheDir, folder));

  const long long rchar = ReadChars();
  const uint64_t hashed = halvo::XXHashBytesRead();
  auto t0 = Clock::now();
  std::unique_ptr<halvo::HashCache> cache;
  if (!cacheDir.empty()) {
    cache = std::make_unique<halvo::HashCache>();
    (void)halvo::LoadHashCache(cacheDir, folder, *cache);
    cache->BeginScan();
  }
  halvo::FileSizeMap sizes;
  halvo::FileHashMap hashes;
  halvo::FilesToRead toRead;
  halvo::Result<void> s;
  // Both, as the scan stage makes them: one walk that settles what the cache
  // holds, then the reads of the rest from its list.
  if (only.empty()) {
    s = halvo::FileSizesSettlingHashes(ctx, folder, limit, nullptr, sizes, hashes, toRead, rules.get(), cache.get());
  } else if (only != "hashes") {
    s = halvo::FileSizes(ctx, folder, limit, nullptr, sizes, rules.get(), cache.get());
  }
  auto t1 = Clock::now();
  std::mutex remainingMu;
  int64_t remaining = static_cast<int64_t>(sizes.size());
  auto countDown = [&](const std::string&) {
    std::lock_guard lock(remainingMu);
    --remaining;
    props->Store("remaining_count", std::to_string(remaining));
  };
  halvo::Result<void> h;
  if (only.empty()) {
    const std::string none;
    for (size_t i = 0; i < hashes.size(); ++i) countDown(none);
    h = halvo::HashFilesToRead(ctx, folder, limit, countDown, sizes, toRead, hashes, cache.get());
  } else if (only != "sizes") {
    hashes.reserve(sizes.size());
    h = halvo::FileHashes(ctx, folder, limit, countDown, hashes, rules.get(), cache.get());
  }
  if (cache && only.empty() && s && h && !cache->Unchanged()) (void)halvo::SaveHashCache(cacheDir, folder, *cache);
  cache.reset();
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
  std::printf("files %zu sizes_ms %.1f hashes_ms %.1f total_ms %.1f rchar %lld hashed_bytes %llu\n",
              std::max(hashes.size(), sizes.size()), ms(t1 - t0).count(), ms(t2 - t1).count(), ms(t2 - t0).count(),
              ReadChars() - rchar, static_cast<unsigned long long>(halvo::XXHashBytesRead() - hashed));
  return 0;
}
