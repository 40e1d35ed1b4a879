#include "stored_file_hashes.h"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/errno_error.h"
#include "common/platform/stat_times.h"
#include "common/unique_fd.h"

namespace halvo::device_sim {

Result<std::string> HashFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return ErrnoError("open " + path.string(), errno);
  std::unique_ptr<XXH64_state_t, decltype(&XXH64_freeState)> state(XXH64_createState(), &XXH64_freeState);
  XXH64_reset(state.get(), 0);
  // One buffer per thread, never filled before use: a fresh zeroed one per
  // file cost more than hashing a small file.
  constexpr size_t kBufferSize = 1 << 20;
  thread_local std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kBufferSize);
  while (true) {
    ssize_t n = ::read(fd.get(), buf.get(), kBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + path.string(), errno);
    }
    if (n == 0) break;
    XXH64_update(state.get(), buf.get(), static_cast<size_t>(n));
  }
  return fmt::format("{:016x}", XXH64_digest(state.get()));
}

Result<std::string> StoredFileHashes::Hash(const std::filesystem::path& path, const struct stat& st) {
  return Hash(path.string(), st);
}

Result<std::string> StoredFileHashes::Hash(const std::string& key, const struct stat& st) {
  const int64_t mtimeNs = platform::ModifiedNs(st);
  auto cached = cache_.With([&](auto& cache) -> std::optional<std::string> {
    auto it = cache.find(key);
    if (it == cache.end()) return std::nullopt;
    const Entry& e = it->second;
    if (e.size != st.st_size || e.mtimeNs != mtimeNs || e.inode != st.st_ino) return std::nullopt;
    return e.hash;
  });
  if (cached) return *cached;
  auto hash = HashFile(key);
  if (!hash) return hash.error();
  computed_.With([](uint64_t& n) { ++n; });
  cache_.With([&](auto& cache) { cache[key] = Entry{st.st_size, mtimeNs, st.st_ino, *hash}; });
  return *hash;
}

}  // namespace halvo::device_sim
