// Content hashes of files.
#pragma once

#include <string>

#include "common/result.h"

namespace halvo {

// The XXH64 (seed 0) of the whole content of the file at `path`, read as a
// stream, as 16 lowercase hexadecimal digits of the digest in big-endian byte
// order. An error opening or reading the file is returned. Thread-safe; each
// thread reuses its own read buffer.
Result<std::string> XXHash(const std::string& path);

}  // namespace halvo
