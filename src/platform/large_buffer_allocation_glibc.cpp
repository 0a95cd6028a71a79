#include <malloc.h>

#include <cstdlib>

#include "platform/large_buffer_allocation.h"

namespace quillane {

namespace {
// Buffers below this come from the heap rather than from mappings of their own: a message's
// few large buffers are pooled where they are made, and what else the daemon makes and drops
// at this size reuses freed heap memory instead of taking fresh, zero-filled pages each time.
// A fixed threshold also keeps the allocator from raising it, and with it the trim threshold,
// after every large buffer it unmaps.
constexpr int kMappingThresholdBytes = 4 * 1024 * 1024;
// Free memory at the top of the heap is returned to the system only above this.
constexpr int kTrimThresholdBytes = 8 * 1024 * 1024;
// Threads share one heap: a heap per thread keeps the free memory of every stream's threads.
// Measured under two desktop streams, sound, a live terminal and a phone's requests at once,
// one heap costs no more processor time per frame than a heap per thread.
constexpr int kMostHeaps = 1;

// Applies `value` unless the owner has set `variable` in the environment.
void setUnlessGiven(const char* variable, int option, int value) {
  if (std::getenv(variable) == nullptr) mallopt(option, value);
}
}  // namespace

void setUpAllocatorForDaemon() {
#if defined(__GLIBC__)
  setUnlessGiven("MALLOC_MMAP_THRESHOLD_", M_MMAP_THRESHOLD, kMappingThresholdBytes);
  setUnlessGiven("MALLOC_TRIM_THRESHOLD_", M_TRIM_THRESHOLD, kTrimThresholdBytes);
  setUnlessGiven("MALLOC_ARENA_MAX", M_ARENA_MAX, kMostHeaps);
#endif
}

void returnFreedMemoryToSystem() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace quillane
