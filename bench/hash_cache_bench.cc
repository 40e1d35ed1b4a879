// Saving and loading the hash cache of a folder of N files, as a scan does
// it: "save" makes N entries (paths like t000/d00000/f0000000.bin,
// identities of files written one after another) as a scan sees and hashes
// them and saves them to the config folder DIR; "load" loads them, in a
// process of its own so that its resident growth is the cache's.
//   hash_cache_bench DIR N save|load
// Prints one line: entries, file bytes, the step's ms, and (load) the
// resident bytes the loaded cache holds per entry.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/backup/hash_cache_store.h"

namespace {

long long ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [N]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const long n = argc > 2 ? std::atol(argv[2]) : 1000000;
  const std::string step = argc > 3 ? argv[3] : "save";
  const std::string folder = "/bench/folder";
  const long dirs = n / 100 > 0 ? n / 100 : 1;
  using Clock = std::chrono::steady_clock;
  using ms = std::chrono::duration<double, std::milli>;

  if (step == "save") {
    halvo::HashCacheOptions old;
    old.realtime = [] { return int64_t{1'800'000'000} * 1'000'000'000; };
    halvo::HashCache cache(old);
    cache.BeginScan();
    struct stat st {};
    char path[64];
    for (long i = 0; i < n; ++i) {
      long d = i % dirs;
      std::snprintf(path, sizeof path, "t%03ld/d%05ld/f%07ld.bin", d % 100, d, i);
      st.st_size = 1024 + i % 15000;
      st.st_mtim = {1'760'000'000 + i / 1000, (i * 7919) % 1'000'000'000};
      st.st_ctim = st.st_mtim;
      st.st_ino = static_cast<ino_t>(100000 + i);
      st.st_dev = 2049;
      cache.Seen(path, st);
      cache.Hashed(path, halvo::HashText(static_cast<uint64_t>(i) * 0x9e3779b97f4a7c15ULL), st);
    }
    auto t0 = Clock::now();
    if (!halvo::SaveHashCache(dir, folder, cache)) return 1;
    const double saveMs = ms(Clock::now() - t0).count();
    struct stat file {};
    ::stat(halvo::HashCachePath(dir, folder).c_str(), &file);
    std::printf("entries %ld file_bytes %lld save_ms %.1f\n", n, static_cast<long long>(file.st_size), saveMs);
    return 0;
  }

  const long long before = ResidentBytes();
  halvo::HashCache loaded;
  auto t1 = Clock::now();
  if (!halvo::LoadHashCache(dir, folder, loaded)) return 1;
  const double loadMs = ms(Clock::now() - t1).count();
  const long long after = ResidentBytes();
  if (static_cast<long>(loaded.size()) != n) {
    std::fprintf(stderr, "loaded %zu of %ld\n", loaded.size(), n);
    return 1;
  }
  std::printf("entries %ld load_ms %.1f bytes_per_entry %.0f\n", n, loadMs,
              static_cast<double>(after - before) / n);
  return 0;
}
