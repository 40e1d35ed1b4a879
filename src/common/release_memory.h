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

// Has the threads share a few allocator arenas instead of one per core
// count's worth. Each run's threads land in whichever arena is free, and the
// pages a run's short-lived data shared with long-lived data stay resident
// in every one of them. Called once at start, before threads are made.
void ShareFewAllocatorArenas();

}  // namespace halvo
