#include <malloc.h>

#include "common/release_memory.h"

namespace halvo {

// malloc_trim(0) returns the free pages of every arena, not only the top of
// the main heap.
void ReleaseFreedMemory() { malloc_trim(0); }

}  // namespace halvo
