#include <malloc.h>

#include "common/release_memory.h"

namespace halvo {

// malloc_trim(0) returns the free pages of every arena, not only the top of
// the main heap.
void ReleaseFreedMemory() { malloc_trim(0); }

// Two, so that the scan's and the uploads' threads do not all wait on one
// arena's lock.
void ShareFewAllocatorArenas() { mallopt(M_ARENA_MAX, 2); }

}  // namespace halvo
