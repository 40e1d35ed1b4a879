// POSIX: a DIR stream over a copy of the descriptor, since closedir closes
// the descriptor it was opened on and the caller keeps its own.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errno_error.h"
#include "common/platform/dir_read.h"
#include "common/platform/dir_read_type.h"
#include "common/unique_fd.h"

namespace halvo::platform {

Result<void> ReadDirectory(int dirFd, DirEntryVisitor visit, void* state) {
  UniqueFd copy(::dup(dirFd));
  if (!copy) return ErrnoError(errno);
  DIR* d = ::fdopendir(copy.get());
  if (d == nullptr) return ErrnoError(errno);
  copy.release();  // closedir closes it
  // The copy shares the position of `dirFd`; start from the first entry
  // whatever an earlier listing left.
  ::rewinddir(d);
  Result<void> result = Ok();
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) result = ErrnoError(errno);
      break;
    }
    visit(state, std::string_view(e->d_name, std::strlen(e->d_name)), ListedTypeOf(e->d_type));
  }
  ::closedir(d);
  return result;
}

}  // namespace halvo::platform
