// Hands memory the allocator keeps after frees back to the system.
//
// A run of a large folder allocates and frees hundreds of megabytes on
// several threads; glibc keeps the freed pages in each thread's arena, so
// without this the agent's resident set grows with every run and stays
// there. Where the C library has no such call this does nothing.
#pragma once

namespace halvo {

// Safe from any thread; takes as long as a walk over the allocator's free
// lists (a few milliseconds after a large run).
void ReleaseFreedMemory();

}  // namespace halvo
