#pragma once
// How the process's allocator is set up, and how it hands memory back. The large buffers of
// file pieces, video samples and the messages that carry them are kept for reuse where they are
// made (shared/text/large_buffer_pool.h), not through the allocator.

namespace quillane {

// Sets the allocator up for the daemon: buffers of up to 4 MiB come from the heap, at most
// 8 MiB of free memory stays at its top, and threads share one heap instead of one each, which
// would keep the free memory of every stream's threads, pinned by the few long-lived objects
// among it, long after the stream has ended. A setting the owner gives in the environment
// (MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_, MALLOC_ARENA_MAX) is left as given. Call
// once, at start-up, before other threads run. Without a tunable allocator it does nothing.
void setUpAllocatorForDaemon();

// Hands the free memory of every heap back to the system, as after a live stream ends: what a
// stream's threads and buffers held does not stay with the process.
void returnFreedMemoryToSystem();

}  // namespace quillane
