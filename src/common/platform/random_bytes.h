// Bytes from the system's cryptographic random source, for secrets such as
// the local API key.
#pragma once

#include <cstddef>

#include "common/result.h"

namespace halvo::platform {

// Fills all `n` bytes of `out`, or says why it could not ("open
// /dev/urandom: No such file or directory").
Result<void> RandomBytes(unsigned char* out, size_t n);

// Reads them from /dev/urandom, which every POSIX system here has; the
// fallback of the system call where there is one.
Result<void> RandomBytesFromDevice(unsigned char* out, size_t n);

}  // namespace halvo::platform
