#include <malloc.h>

#include "platform/large_buffer_allocation.h"

namespace quillane {

namespace {
// Buffers below this come from the heap rather than from mappings of their own.
constexpr int kMappingThresholdBytes = 8 * 1024 * 1024;
// Free memory at the top of the heap is returned to the system only above this.
constexpr int kTrimThresholdBytes = 64 * 1024 * 1024;
}  // namespace

void keepLargeBuffersForReuse() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kMappingThresholdBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
#endif
}

}  // namespace quillane
