#pragma once
// How a compositor's copy of one output lies relative to the picture the owner sees there: the
// eight wl_output transforms, a turn by a multiple of 90 degrees counter-clockwise, mirrored
// left to right first for the flipped ones. An output turned a quarter (a monitor on its side)
// is copied with its sides swapped: a 1080×1920 portrait screen comes as a 1920×1080 buffer.
// Pure functions: tested with a table of the eight.
#include <cstdint>
#include <utility>

#include "platform/screen_capturer.h"

namespace quillane {

// wl_output's values.
enum class OutputTransform : std::uint32_t {
  normal = 0,
  rotated90 = 1,
  rotated180 = 2,
  rotated270 = 3,
  flipped = 4,
  flipped90 = 5,
  flipped180 = 6,
  flipped270 = 7,
};

// A copy of one output: 4 bytes a pixel, blue first (else red first), rows from the bottom up
// when `yInverted`.
struct OutputBuffer {
  const std::uint8_t* pixels = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  bool redFirst = false;
  bool yInverted = false;
};

// The transform of wl_output's value, normal for a value it does not know.
OutputTransform outputTransformOf(std::uint32_t value);

// The size of the upright picture of a `width` × `height` buffer.
std::pair<std::int32_t, std::int32_t> uprightSize(OutputTransform transform, std::int32_t width,
                                                  std::int32_t height);

// Where pixel (x, y) of the upright picture lies in a `width` × `height` buffer whose rows run
// top down.
std::pair<std::int32_t, std::int32_t> bufferPixel(OutputTransform transform, std::int32_t width,
                                                  std::int32_t height, std::int32_t x,
                                                  std::int32_t y);

// Copies `area` of the upright picture (which it must lie inside) into `out`, blue first,
// `outStride` bytes a row.
void copyUpright(const OutputBuffer& buffer, OutputTransform transform, const ScreenRect& area,
                 std::uint8_t* out, std::int32_t outStride);

}  // namespace quillane
