#include <malloc.h>

#include "common/release_memory.h"

namespace halvo {

// malloc_trim(0) returns the free pages inside every arena and the main
// heap's free top. A thread arena's free top goes back only as a free passes
// the trim threshold, which KeepAllocatorThresholdsFixed keeps low.
void ReleaseFreedMemory() { malloc_trim(0); }

// Two, so that the scan's and the uploads' threads do not all wait on one
// arena's lock.
void ShareFewAllocatorArenas() { mallopt(M_ARENA_MAX, 2); }

// Above the 512 KiB upload buffer libcurl makes for every PUT, which then
// stays in its arena to be reused instead of being mapped and unmapped per
// file; the inventories' 1 MiB blocks, the server check's body and the other
// big buffers of a run get mappings of their own, unmapped when freed. A
// heap's free top is given back past twice that, glibc's own proportion.
constexpr int kMapBlocksFrom = 1 << 20;
constexpr int kTrimHeapTopPast = 2 * kMapBlocksFrom;

void KeepAllocatorThresholdsFixed() {
  mallopt(M_MMAP_THRESHOLD, kMapBlocksFrom);
  mallopt(M_TRIM_THRESHOLD, kTrimHeapTopPast);
}

}  // namespace halvo
