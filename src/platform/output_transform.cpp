#include "platform/output_transform.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace quillane {

OutputTransform outputTransformOf(std::uint32_t value) {
  return value <= static_cast<std::uint32_t>(OutputTransform::flipped270)
             ? static_cast<OutputTransform>(value)
             : OutputTransform::normal;
}

namespace {

bool quarterTurn(OutputTransform transform) {
  return static_cast<std::uint32_t>(transform) % 2 == 1;
}

}  // namespace

std::pair<std::int32_t, std::int32_t> uprightSize(OutputTransform transform, std::int32_t width,
                                                  std::int32_t height) {
  if (quarterTurn(transform)) return {height, width};
  return {width, height};
}

std::pair<std::int32_t, std::int32_t> bufferPixel(OutputTransform transform, std::int32_t width,
                                                  std::int32_t height, std::int32_t x,
                                                  std::int32_t y) {
  // The buffer is the upright picture mirrored (flipped ones) and then turned counter-clockwise.
  switch (transform) {
    case OutputTransform::normal:
      return {x, y};
    case OutputTransform::rotated90:
      return {y, height - 1 - x};
    case OutputTransform::rotated180:
      return {width - 1 - x, height - 1 - y};
    case OutputTransform::rotated270:
      return {width - 1 - y, x};
    case OutputTransform::flipped:
      return {width - 1 - x, y};
    case OutputTransform::flipped90:
      return {y, x};
    case OutputTransform::flipped180:
      return {x, height - 1 - y};
    case OutputTransform::flipped270:
      return {width - 1 - y, height - 1 - x};
  }
  return {x, y};
}

void copyUpright(const OutputBuffer& buffer, OutputTransform transform, const ScreenRect& area,
                 std::uint8_t* out, std::int32_t outStride) {
  // The byte offset of an upright pixel in the buffer: an affine function, so a step to the
  // right and a step down are each a fixed number of bytes.
  const auto offset = [&](std::int32_t x, std::int32_t y) {
    auto [column, row] = bufferPixel(transform, buffer.width, buffer.height, x, y);
    if (buffer.yInverted) row = buffer.height - 1 - row;
    return static_cast<std::ptrdiff_t>(row) * buffer.stride +
           static_cast<std::ptrdiff_t>(column) * 4;
  };
  const std::ptrdiff_t origin = offset(area.x, area.y);
  const std::ptrdiff_t right = offset(area.x + 1, area.y) - origin;
  const std::ptrdiff_t down = offset(area.x, area.y + 1) - origin;
  // In tiles, so that a quarter turn, which reads the buffer down its columns, stays in cache.
  constexpr std::int32_t kTile = 64;
  for (std::int32_t top = 0; top < area.height; top += kTile) {
    const std::int32_t bottom = std::min(top + kTile, area.height);
    for (std::int32_t left = 0; left < area.width; left += kTile) {
      const std::int32_t end = std::min(left + kTile, area.width);
      for (std::int32_t y = top; y < bottom; ++y) {
        const std::uint8_t* from = buffer.pixels + origin + y * down + left * right;
        std::uint8_t* to = out + static_cast<std::ptrdiff_t>(y) * outStride + left * 4;
        for (std::int32_t x = left; x < end; ++x, from += right, to += 4) {
          std::memcpy(to, from, 4);
          if (buffer.redFirst) std::swap(to[0], to[2]);
        }
      }
    }
  }
}

}  // namespace quillane
