#include "common/release_memory.h"

namespace halvo {

// This C library returns freed memory by itself, or offers no way to ask.
void ReleaseFreedMemory() {}

void ShareFewAllocatorArenas() {}

void KeepAllocatorThresholdsFixed() {}

}  // namespace halvo
