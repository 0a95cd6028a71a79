// Shared memory for screencopy frames: a memory file mapped here and handed to the compositor.
#include "platform/wayland_shm_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

namespace quillane {

wl_buffer* WaylandShmBuffer::bufferFor(wl_shm* shm, std::uint32_t format, std::int32_t width,
                                       std::int32_t height, std::int32_t stride) {
  if (buffer_ && format == format_ && width == width_ && height == height_ && stride == stride_) {
    return buffer_;
  }
  release();
  const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
  const int fd = memfd_create("quillane-screencopy", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  void* map = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
    map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (map == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(size));
  buffer_ = wl_shm_pool_create_buffer(pool, 0, width, height, stride, format);
  wl_shm_pool_destroy(pool);
  close(fd);
  pixels_ = static_cast<std::uint8_t*>(map);
  size_ = size;
  format_ = format;
  width_ = width;
  height_ = height;
  stride_ = stride;
  return buffer_;
}

void WaylandShmBuffer::release() {
  if (buffer_) wl_buffer_destroy(buffer_);
  if (pixels_) munmap(pixels_, size_);
  buffer_ = nullptr;
  pixels_ = nullptr;
}

}  // namespace quillane
