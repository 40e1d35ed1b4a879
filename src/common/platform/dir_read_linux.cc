// Linux: getdents64 into one buffer per thread, with no DIR stream to
// allocate and free per directory.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/errno_error.h"
#include "common/platform/dir_read.h"
#include "common/platform/dir_read_type.h"

namespace halvo::platform {

namespace {
// Room for a few hundred names per call.
constexpr size_t kListBufferSize = 32 * 1024;
}  // namespace

Result<void> ReadDirectory(int dirFd, DirEntryVisitor visit, void* state) {
  static thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer = std::make_unique<char[]>(kListBufferSize);
  for (;;) {
    ssize_t n = ::getdents64(dirFd, buffer.get(), kListBufferSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError(errno);
    if (n == 0) return Ok();
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buffer.get() + off);
      visit(state, std::string_view(e->d_name, std::strlen(e->d_name)), ListedTypeOf(e->d_type));
      off += e->d_reclen;
    }
  }
}

}  // namespace halvo::platform
