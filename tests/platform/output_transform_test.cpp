#include "platform/output_transform.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace quillane {
namespace {

// A 3×2 buffer whose pixels name their place: blue is the column, green the row, red 0x80.
constexpr std::int32_t kWidth = 3;
constexpr std::int32_t kHeight = 2;

std::vector<std::uint8_t> namedPixels(std::int32_t stride) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * kHeight, 0xEE);
  for (std::int32_t y = 0; y < kHeight; ++y) {
    for (std::int32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* pixel = pixels.data() + y * stride + x * 4;
      pixel[0] = static_cast<std::uint8_t>(x);
      pixel[1] = static_cast<std::uint8_t>(y);
      pixel[2] = 0x80;
      pixel[3] = 0xFF;
    }
  }
  return pixels;
}

struct Place {
  int x = 0;
  int y = 0;
  bool operator==(const Place&) const = default;
};

// The buffer's corners.
constexpr Place kTopLeft{0, 0}, kTopRight{kWidth - 1, 0}, kBottomLeft{0, kHeight - 1},
    kBottomRight{kWidth - 1, kHeight - 1};

// Which buffer corner a headless sway showed at each corner of the owner's picture, for each
// transform its outputs announced (the recorder's four colours found in raw screencopy buffers).
struct Case {
  OutputTransform transform;
  // The upright picture's top-left, top-right, bottom-left and bottom-right corners.
  std::array<Place, 4> corners;
};

constexpr Case kCases[] = {
    {OutputTransform::normal, {kTopLeft, kTopRight, kBottomLeft, kBottomRight}},
    {OutputTransform::rotated90, {kBottomLeft, kTopLeft, kBottomRight, kTopRight}},
    {OutputTransform::rotated180, {kBottomRight, kBottomLeft, kTopRight, kTopLeft}},
    {OutputTransform::rotated270, {kTopRight, kBottomRight, kTopLeft, kBottomLeft}},
    {OutputTransform::flipped, {kTopRight, kTopLeft, kBottomRight, kBottomLeft}},
    {OutputTransform::flipped90, {kTopLeft, kBottomLeft, kTopRight, kBottomRight}},
    {OutputTransform::flipped180, {kBottomLeft, kBottomRight, kTopLeft, kTopRight}},
    {OutputTransform::flipped270, {kBottomRight, kTopRight, kBottomLeft, kTopLeft}},
};

Place placeIn(const std::vector<std::uint8_t>& picture, std::int32_t stride, int x, int y) {
  const std::uint8_t* pixel = picture.data() + y * stride + x * 4;
  return {pixel[0], pixel[1]};
}

TEST(OutputTransformTest, EachTransformPutsTheBufferUprightWithItsCornersWhereTheOwnerSeesThem) {
  constexpr std::int32_t kStride = kWidth * 4 + 8;  // rows with padding
  const std::vector<std::uint8_t> pixels = namedPixels(kStride);
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.transform));
    const auto [width, height] = uprightSize(c.transform, kWidth, kHeight);
    const bool quarterTurn = static_cast<int>(c.transform) % 2 == 1;
    EXPECT_EQ(width, quarterTurn ? kHeight : kWidth);
    EXPECT_EQ(height, quarterTurn ? kWidth : kHeight);

    std::vector<std::uint8_t> upright(static_cast<std::size_t>(width) * height * 4);
    copyUpright(OutputBuffer{pixels.data(), kWidth, kHeight, kStride}, c.transform,
                ScreenRect{0, 0, width, height}, upright.data(), width * 4);
    const std::array<Place, 4> corners{placeIn(upright, width * 4, 0, 0),
                                       placeIn(upright, width * 4, width - 1, 0),
                                       placeIn(upright, width * 4, 0, height - 1),
                                       placeIn(upright, width * 4, width - 1, height - 1)};
    EXPECT_EQ(corners, c.corners);
    // Every pixel comes from where bufferPixel says, once.
    std::vector<int> uses(kWidth * kHeight, 0);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const auto [column, row] = bufferPixel(c.transform, kWidth, kHeight, x, y);
        EXPECT_EQ(placeIn(upright, width * 4, x, y), (Place{column, row}));
        ++uses[row * kWidth + column];
      }
    }
    EXPECT_EQ(uses, std::vector<int>(kWidth * kHeight, 1));
  }
}

TEST(OutputTransformTest, AnAreaIsCutOutOfTheUprightPictureOfABufferUpsideDownOrRedFirst) {
  constexpr std::int32_t kStride = kWidth * 4;
  const std::vector<std::uint8_t> pixels = namedPixels(kStride);
  // A quarter turn makes the picture 2 wide and 3 high; its bottom row, right pixel.
  std::vector<std::uint8_t> one(4);
  copyUpright(OutputBuffer{pixels.data(), kWidth, kHeight, kStride}, OutputTransform::rotated90,
              ScreenRect{1, 2, 1, 1}, one.data(), 4);
  EXPECT_EQ(placeIn(one, 4, 0, 0), kTopRight);
  // Rows stored from the bottom up: the top row of the picture is the buffer's last.
  std::vector<std::uint8_t> row(kWidth * 4);
  copyUpright(OutputBuffer{pixels.data(), kWidth, kHeight, kStride, false, true},
              OutputTransform::normal, ScreenRect{0, 0, kWidth, 1}, row.data(), kWidth * 4);
  EXPECT_EQ(placeIn(row, kWidth * 4, 0, 0), kBottomLeft);
  EXPECT_EQ(placeIn(row, kWidth * 4, 2, 0), kBottomRight);
  // Red first: red and blue change places.
  copyUpright(OutputBuffer{pixels.data(), kWidth, kHeight, kStride, true, false},
              OutputTransform::normal, ScreenRect{2, 1, 1, 1}, one.data(), 4);
  EXPECT_EQ(one, (std::vector<std::uint8_t>{0x80, 1, 2, 0xFF}));
}

TEST(OutputTransformTest, UnknownTransformValuesCountAsNormal) {
  EXPECT_EQ(outputTransformOf(3), OutputTransform::rotated270);
  EXPECT_EQ(outputTransformOf(7), OutputTransform::flipped270);
  EXPECT_EQ(outputTransformOf(8), OutputTransform::normal);
}

}  // namespace
}  // namespace quillane
