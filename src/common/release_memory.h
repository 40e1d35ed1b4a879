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

// Keeps the allocator's thresholds where they are set here instead of
// letting them climb. glibc raises its threshold for giving a block a
// mapping of its own to the size of the largest such block freed (up to
// 32 MiB), and its threshold for shrinking a heap to twice that; after one
// run has freed its inventories, the next run's big buffers then land in a
// thread's arena, whose free top stays resident (malloc_trim shrinks only
// the main heap's top). Called once at start.
void KeepAllocatorThresholdsFixed();

}  // namespace halvo
