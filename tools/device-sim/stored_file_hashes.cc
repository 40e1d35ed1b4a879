/*
 * Computes XXH64 digests of files and remembers them by inode. Both Hash overloads lead to HashAt,
 * which compares the caller's stat result with the cached entry and falls back to DigestOf, where
 * content is read. HashFile calls DigestOf directly and touches neither the cache nor the counter.
 */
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

namespace {

Result<uint64_t> DigestOf(int dirFd, const char* name, const std::string& path) {
  // O_NOFOLLOW refuses a link only as the last element; links in earlier folders of `name` are
  // still followed.
  UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return ErrnoError("open " + path, errno);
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
      return ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    XXH64_update(state.get(), buf.get(), static_cast<size_t>(n));
  }
  return static_cast<uint64_t>(XXH64_digest(state.get()));
}

// Padded with zeros to a fixed width, so 255 becomes "00000000000000ff".
std::string DigestText(uint64_t digest) { return fmt::format("{:016x}", digest); }

}  // namespace

Result<std::string> HashFile(const std::filesystem::path& path) {
  const std::string shown = path.string();
  auto digest = DigestOf(AT_FDCWD, shown.c_str(), shown);
  if (!digest) return digest.error();
  return DigestText(*digest);
}

Result<std::string> StoredFileHashes::Hash(const std::filesystem::path& path, const struct stat& st) {
  return Hash(path.string(), st);
}

Result<std::string> StoredFileHashes::Hash(const std::string& path, const struct stat& st) {
  return HashAt(AT_FDCWD, path.c_str(), path, st);
}

Result<std::string> StoredFileHashes::HashAt(int dirFd, const char* name, const std::string& shownPath,
                                             const struct stat& st) {
  const Inode inode{st.st_dev, st.st_ino};
  const int64_t mtimeNs = platform::ModifiedNs(st);
  const int64_t ctimeNs = platform::ChangedNs(st);
  auto cached = cache_.With([&](auto& cache) -> std::optional<uint64_t> {
    auto it = cache.find(inode);
    if (it == cache.end()) return std::nullopt;
    const Entry& e = it->second;
    // Any difference counts as a miss, and the entry is overwritten below.
    if (e.size != st.st_size || e.mtimeNs != mtimeNs || e.ctimeNs != ctimeNs) return std::nullopt;
    return e.digest;
  });
  if (cached) return DigestText(*cached);
  // No lock is held here, so two threads may hash the same file at once; both are counted and
  // store their result. A failure is neither counted nor cached, so the next call tries again.
  auto digest = DigestOf(dirFd, name, shownPath);
  if (!digest) return digest.error();
  computed_.With([](uint64_t& n) { ++n; });
  // The times come from the stat taken before the read, so a later change that alters them makes
  // the next look-up miss.
  cache_.With([&](auto& cache) { cache[inode] = Entry{st.st_size, mtimeNs, ctimeNs, *digest}; });
  return DigestText(*digest);
}

}  // namespace halvo::device_sim
