#include "common/xxhash_file.h"

#include "common/errno_error.h"
#include "common/platform/file_advice.h"
#include "common/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>
#define XXH_STATIC_LINKING_ONLY  // XXH64_state_t on the stack
#include <xxhash.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace halvo {

namespace {

// Large aligned reads keep the system-call count low and let the kernel read
// ahead; one buffer per thread, kept for the thread's life.
constexpr size_t kReadSize = 512 * 1024;
constexpr size_t kReadAlign = 4096;

std::atomic<uint64_t> bytesRead{0};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

char* ThreadBuffer() {
  thread_local std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::aligned_alloc(kReadAlign, kReadSize)));
  return buffer.get();
}

std::string Hex(XXH64_hash_t digest) {
  XXH64_canonical_t canonical;
  XXH64_canonicalFromHash(&canonical, digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string out(2 * sizeof canonical.digest, '0');
  for (size_t i = 0; i < sizeof canonical.digest; ++i) {
    out[2 * i] = kDigits[canonical.digest[i] >> 4];
    out[2 * i + 1] = kDigits[canonical.digest[i] & 0xf];
  }
  return out;
}

}  // namespace

Result<std::string> XXHash(const std::string& path) { return XXHashAt(AT_FDCWD, path, path); }

uint64_t XXHashOf(std::string_view bytes) { return XXH64(bytes.data(), bytes.size(), 0); }

uint64_t XXHashBytesRead() { return bytesRead.load(std::memory_order_relaxed); }

Result<std::string> XXHashAt(int dirFd, const std::string& name, const std::string& path, struct stat* after,
                             const Context* ctx) {
  // O_NONBLOCK keeps the open of a FIFO that replaced the file from hanging;
  // reads of regular files ignore it. O_NOFOLLOW: a link that replaced the
  // file since the walk listed it is not followed out of the folder.
  UniqueFd file(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!file) return ErrnoError("open " + path, errno);
  const int fd = file.get();

  char* buffer = ThreadBuffer();
  if (buffer == nullptr) return Error("hash " + path + ": out of memory");
  XXH64_state_t state;
  XXH64_reset(&state, 0);
  bool advised = false;
  int64_t total = 0;
  for (;;) {
    // A pause or stop of the run reaches a file of any length.
    if (ctx != nullptr && ctx->Done()) return ctx->Err();
    ssize_t n = ::read(fd, buffer, kReadSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    total += n;
    bytesRead.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    XXH64_update(&state, buffer, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < kReadSize && after != nullptr) {
      // A short read is the end of the file as it was; the status the
      // caller wants tells whether it still is, and then spares the read
      // that would return nothing (one call in three for a small file).
      if (::fstat(fd, after) != 0) return ErrnoError("stat " + path, errno);
      if (after->st_size == total) return Hex(XXH64_digest(&state));
    }
    // Only files longer than one read are worth the extra call.
    if (!advised && static_cast<size_t>(n) == kReadSize) {
      platform::AdviseSequentialRead(fd);
      advised = true;
    }
  }
  if (after != nullptr && ::fstat(fd, after) != 0) return ErrnoError("stat " + path, errno);
  return Hex(XXH64_digest(&state));
}

}  // namespace halvo
