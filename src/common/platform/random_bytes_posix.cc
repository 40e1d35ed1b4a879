// POSIX: the random device.
#include "common/platform/random_bytes.h"

namespace halvo::platform {

Result<void> RandomBytes(unsigned char* out, size_t n) { return RandomBytesFromDevice(out, n); }

}  // namespace halvo::platform
