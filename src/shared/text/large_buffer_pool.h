#pragma once
// A few large buffers (texts or bytes of tens of kilobytes to megabytes) kept for reuse, so that
// a message path that makes and drops the same few buffers for every message takes memory whose
// pages are already there instead of fresh, zero-filled ones from the system each time.
//
// Buffers are sorted into size classes by powers of two. `take(size)` hands out an empty buffer
// with room for at least `size` elements: a kept one of the class `size` rounds up to, or a new
// one reserved at that class's size, so that it fits the next buffer of its class when it comes
// back. `giveBack` keeps an emptied buffer when its class holds fewer than `keepPerClass` and
// the pool fewer than `mostKeptBytes` in all; otherwise it frees it. Buffers below `smallest`
// or above `largest` are never kept: small ones cost the heap nothing, larger ones are rare.
// A buffer taken here and never given back is simply freed by its owner.
//
// Thread-safe: a buffer may be taken on one thread and given back on another.
//
//   std::string text = sharedLargeTextPool().take(4 * ((bytes.size() + 2) / 3));
//   ... fill and use text ...
//   sharedLargeTextPool().giveBack(std::move(text));
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shared/text/bytes.h"

namespace quillane {

template <class Buffer>
class LargeBufferPool {
 public:
  struct Bounds {
    std::size_t smallest = 64 * 1024;
    std::size_t largest = 16 * 1024 * 1024;
    std::size_t keepPerClass = 4;
    std::size_t mostKeptBytes = 32 * 1024 * 1024;
  };

  LargeBufferPool() : LargeBufferPool(Bounds{}) {}
  // `smallest` rounds up and `largest` down to a power of two.
  explicit LargeBufferPool(Bounds bounds)
      : smallest_(std::bit_ceil(std::max<std::size_t>(bounds.smallest, 1))),
        largest_(std::bit_floor(std::max(bounds.largest, smallest_))),
        keepPerClass_(bounds.keepPerClass),
        mostKeptBytes_(bounds.mostKeptBytes),
        kept_(classOf(largest_) + 1) {}

  LargeBufferPool(const LargeBufferPool&) = delete;
  LargeBufferPool& operator=(const LargeBufferPool&) = delete;

  // An empty buffer whose capacity is at least `size`.
  Buffer take(std::size_t size) {
    Buffer buffer;
    if (size < smallest_ || size > largest_) {
      buffer.reserve(size);
      return buffer;
    }
    const std::size_t rounded = std::bit_ceil(size);
    {
      std::lock_guard guard(lock_);
      auto& idle = kept_[classOf(rounded)];
      if (!idle.empty()) {
        buffer = std::move(idle.back());
        idle.pop_back();
        keptBytes_ -= buffer.capacity();
        ++reused_;
        return buffer;
      }
    }
    buffer.reserve(rounded);
    return buffer;
  }

  // Keeps `buffer`, emptied, for a later `take`, or frees it when the pool is full.
  void giveBack(Buffer&& buffer) {
    const std::size_t capacity = buffer.capacity();
    if (capacity < smallest_ || capacity >= 2 * largest_) return;
    buffer.clear();
    Buffer dropped;
    {
      std::lock_guard guard(lock_);
      // The class whose every size this buffer holds.
      auto& idle = kept_[classOf(std::bit_floor(capacity))];
      if (idle.size() < keepPerClass_ && keptBytes_ + capacity <= mostKeptBytes_) {
        keptBytes_ += capacity;
        idle.push_back(std::move(buffer));
        return;
      }
      // Freed outside the lock.
      dropped = std::move(buffer);
    }
  }

  // Frees every kept buffer, as when the streams that used them have ended.
  void releaseKept() {
    std::vector<std::vector<Buffer>> dropped;
    {
      std::lock_guard guard(lock_);
      dropped.resize(kept_.size());
      kept_.swap(dropped);
      keptBytes_ = 0;
    }
  }

  // Below this size a buffer is never kept.
  std::size_t smallest() const { return smallest_; }

  // How many buffers the pool keeps now, and their capacity in all.
  std::size_t keptCount() const {
    std::lock_guard guard(lock_);
    std::size_t count = 0;
    for (const auto& idle : kept_) count += idle.size();
    return count;
  }
  std::size_t keptBytes() const {
    std::lock_guard guard(lock_);
    return keptBytes_;
  }
  // How many takes were served by a kept buffer.
  std::uint64_t reusedCount() const {
    std::lock_guard guard(lock_);
    return reused_;
  }

 private:
  // A power of two's class: its exponent.
  static std::size_t classOf(std::size_t powerOfTwo) {
    return static_cast<std::size_t>(std::countr_zero(powerOfTwo));
  }

  const std::size_t smallest_;
  const std::size_t largest_;
  const std::size_t keepPerClass_;
  const std::size_t mostKeptBytes_;
  mutable std::mutex lock_;
  std::vector<std::vector<Buffer>> kept_;
  std::size_t keptBytes_ = 0;
  std::uint64_t reused_ = 0;
};

// The process's pools for the large texts (base64, JSON) and bytes (cipher input and output) of
// the message path.
LargeBufferPool<std::string>& sharedLargeTextPool();
LargeBufferPool<Bytes>& sharedLargeBytesPool();

// Frees what both shared pools keep.
void releaseSharedLargeBuffers();

}  // namespace quillane
