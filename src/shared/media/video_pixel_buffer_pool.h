#pragma once
// A few picture buffers of one format and size, used again and again instead of allocating
// megabytes for every picture: a buffer handed out comes back when its last reference goes (on
// whatever thread that is), and at most `keep` idle buffers are kept. Buffers that outlive the
// pool are simply freed. Thread-safe.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "shared/media/video_pixel_buffer.h"

namespace quillane {

class VideoPixelBufferPool : public std::enable_shared_from_this<VideoPixelBufferPool> {
 public:
  static std::shared_ptr<VideoPixelBufferPool> make(VideoPixelFormat format, int width, int height,
                                                    std::size_t keep = 3) {
    return std::shared_ptr<VideoPixelBufferPool>(
        new VideoPixelBufferPool(format, width, height, keep));
  }

  // A buffer of the pool's format and size to write into; its contents are whatever it last
  // held.
  std::shared_ptr<VideoPixelBuffer> take() {
    std::unique_ptr<VideoPixelBuffer> buffer;
    {
      std::lock_guard guard(lock_);
      if (!idle_.empty()) {
        buffer = std::move(idle_.back());
        idle_.pop_back();
      } else {
        ++made_;
      }
    }
    if (!buffer) {
      buffer = std::make_unique<VideoPixelBuffer>(VideoPixelBuffer::make(format_, width_, height_));
    }
    std::weak_ptr<VideoPixelBufferPool> weak = weak_from_this();
    return std::shared_ptr<VideoPixelBuffer>(buffer.release(), [weak](VideoPixelBuffer* returned) {
      std::unique_ptr<VideoPixelBuffer> owned(returned);
      if (auto pool = weak.lock()) pool->giveBack(std::move(owned));
    });
  }

  int width() const { return width_; }
  int height() const { return height_; }
  // How many buffers the pool has made in all.
  std::size_t made() const {
    std::lock_guard guard(lock_);
    return made_;
  }

 private:
  VideoPixelBufferPool(VideoPixelFormat format, int width, int height, std::size_t keep)
      : format_(format), width_(width), height_(height), keep_(keep) {}

  void giveBack(std::unique_ptr<VideoPixelBuffer> buffer) {
    std::lock_guard guard(lock_);
    if (idle_.size() < keep_) idle_.push_back(std::move(buffer));
  }

  const VideoPixelFormat format_;
  const int width_;
  const int height_;
  const std::size_t keep_;
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<VideoPixelBuffer>> idle_;
  std::size_t made_ = 0;
};

}  // namespace quillane
