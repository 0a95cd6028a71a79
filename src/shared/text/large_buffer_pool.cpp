#include "shared/text/large_buffer_pool.h"

namespace quillane {

// Never destroyed: threads may still give buffers back while the process exits.
LargeBufferPool<std::string>& sharedLargeTextPool() {
  static auto* pool = new LargeBufferPool<std::string>();
  return *pool;
}

LargeBufferPool<Bytes>& sharedLargeBytesPool() {
  static auto* pool = new LargeBufferPool<Bytes>();
  return *pool;
}

void releaseSharedLargeBuffers() {
  sharedLargeTextPool().releaseKept();
  sharedLargeBytesPool().releaseKept();
}

}  // namespace quillane
