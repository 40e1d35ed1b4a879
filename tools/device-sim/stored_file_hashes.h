// XXH64 content hashes of the files the device stores, as the client writes
// them (seed 0, the 8 digest bytes big-endian as 16 lowercase hex digits).
//
// Hashes are cached by the file's inode and keyed by its size and its
// modification and status-change times: an upload is renamed into place,
// which changes the inode and the times, so a replaced or damaged file is
// hashed again while an unchanged tree of many files costs one stat per
// file and no path built or hashed for the look-up. Thread-safe; the cache
// lock is never held while a file is read.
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
  // The same for the file `name` in the directory open as `dirFd`, read
  // without following a link; `shownPath` names it in errors.
  Result<std::string> HashAt(int dirFd, const char* name, const std::string& shownPath, const struct stat& st);

  // How many hashes were computed rather than taken from the cache.
  uint64_t computed() const { return computed_.With([](const uint64_t& n) { return n; }); }

 private:
  struct Inode {
    dev_t device;
    ino_t inode;
    bool operator==(const Inode&) const = default;
  };
  struct InodeHash {
    size_t operator()(const Inode& i) const {
      return std::hash<uint64_t>{}(static_cast<uint64_t>(i.inode) * 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(i.device));
    }
  };
  struct Entry {
    off_t size;
    int64_t mtimeNs;
    int64_t ctimeNs;
    uint64_t digest;
  };
  Guarded<std::unordered_map<Inode, Entry, InodeHash>> cache_;
  Guarded<uint64_t> computed_{0};
};

}  // namespace halvo::device_sim
