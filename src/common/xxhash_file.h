// Content hashes of files.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/result.h"

namespace halvo {

// The XXH64 (seed 0) of the whole content of the file at `path`, read as a
// stream, as 16 lowercase hexadecimal digits of the digest in big-endian byte
// order. An error opening or reading the file is returned; a symbolic link is
// not followed (ELOOP). Thread-safe; each
// thread reuses its own read buffer.
Result<std::string> XXHash(const std::string& path);

// The same for the file `name` relative to the open directory `dirFd`
// (AT_FDCWD: the working directory), which spares the kernel resolving a
// long path again for every file of a walk. `path` names the file in errors.
// `after`, when given, receives the status of the open file taken once its
// content was read: the identity of exactly the content hashed. `ctx`, when
// given, ends the read of a large (or endlessly growing) file with its error
// as soon as it is done.
Result<std::string> XXHashAt(int dirFd, const std::string& name, const std::string& path,
                             struct stat* after = nullptr, const Context* ctx = nullptr);

// The XXH64 (seed 0) of bytes in memory, as the 64-bit digest.
uint64_t XXHashOf(std::string_view bytes);

// The bytes of file content XXHash and XXHashAt have read in this process so
// far, from every thread: what a scan cost in reading.
uint64_t XXHashBytesRead();

}  // namespace halvo
