#pragma once
// A wl_shm buffer that screencopy frames are copied into, kept while frames keep their shape.
#include <wayland-client.h>

#include <cstddef>
#include <cstdint>

namespace quillane {

class WaylandShmBuffer {
 public:
  WaylandShmBuffer() = default;
  WaylandShmBuffer(const WaylandShmBuffer&) = delete;
  WaylandShmBuffer& operator=(const WaylandShmBuffer&) = delete;
  ~WaylandShmBuffer() { release(); }

  // The buffer for frames of this shape, made anew when the shape changed; null on failure.
  wl_buffer* bufferFor(wl_shm* shm, std::uint32_t format, std::int32_t width, std::int32_t height,
                       std::int32_t stride);
  const std::uint8_t* pixels() const { return pixels_; }
  void release();

 private:
  wl_buffer* buffer_ = nullptr;
  std::uint8_t* pixels_ = nullptr;
  std::size_t size_ = 0;
  std::uint32_t format_ = 0;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t stride_ = 0;
};

}  // namespace quillane
