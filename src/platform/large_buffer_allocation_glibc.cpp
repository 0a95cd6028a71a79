#include <malloc.h>

#include <cstdlib>

#include "platform/large_buffer_allocation.h"

namespace quillane {

namespace {
// Threads share one heap: a heap per thread keeps the free memory of every stream's threads.
// Measured under two desktop streams, sound, a live terminal and a phone's requests at once,
// one heap costs no more processor time per frame than a heap per thread.
constexpr int kMostHeaps = 1;
}  // namespace

void setUpAllocatorForDaemon() {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kMostHeaps);
#endif
}

void returnFreedMemoryToSystem() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace quillane
