// XXH64 content hashes of the files the device stores, as the client writes
// them (seed 0, the 8 digest bytes big-endian as 16 lowercase hex digits).
//
// Hashes are cached by path and keyed by (size, modification time, inode):
// an upload is renamed into place, which changes the inode and the time, so a
// replaced or damaged file is hashed again while an unchanged tree of many
// files costs one stat per file. Thread-safe; the cache lock is never held
// while a file is read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "common/guarded.h"
#include "common/result.h"

namespace halvo::device_sim {

// Streams the file through XXH64.
Result<std::string> HashFile(const std::filesystem::path& path);

class StoredFileHashes {
 public:
  // The hash of `path`, whose lstat result is `st`.
  Result<std::string> Hash(const std::filesystem::path& path, const struct stat& st);
  Result<std::string> Hash(const std::string& path, const struct stat& st);

  // How many hashes were computed rather than taken from the cache.
  uint64_t computed() const { return computed_.With([](const uint64_t& n) { return n; }); }

 private:
  struct Entry {
    off_t size;
    int64_t mtimeNs;
    ino_t inode;
    std::string hash;
  };
  Guarded<std::unordered_map<std::string, Entry>> cache_;
  Guarded<uint64_t> computed_{0};
};

}  // namespace halvo::device_sim
