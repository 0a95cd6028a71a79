#include <malloc.h>

#include "platform/large_buffer_allocation.h"

namespace quillane {

namespace {
// Buffers below this come from the heap rather than from mappings of their own.
constexpr int kMappingThresholdBytes = 1024 * 1024;
// Free memory at the top of a heap is returned to the system only above this.
constexpr int kTrimThresholdBytes = 8 * 1024 * 1024;
// Threads share one heap: a heap per thread keeps the free memory of every stream's threads,
// pinned by the few long-lived objects among it, long after the stream has ended.
constexpr int kMostHeaps = 1;
}  // namespace

void keepLargeBuffersForReuse() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kMappingThresholdBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
  mallopt(M_ARENA_MAX, kMostHeaps);
#endif
}

void returnFreedMemoryToSystem() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace quillane
