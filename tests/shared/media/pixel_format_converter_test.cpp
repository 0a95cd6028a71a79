#include "shared/media/pixel_format_converter.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <cmath>
#include <cstdlib>

#include "shared/media/video_pixel_buffer_pool.h"

namespace quillane {
namespace {

// A picture of one colour, as the screen gives it (blue, green, red, unused).
VideoPixelBuffer filled(int width, int height, int red, int green, int blue) {
  VideoPixelBuffer picture = VideoPixelBuffer::make(VideoPixelFormat::bgra, width, height);
  for (std::size_t at = 0; at < picture.planes[0].size(); at += 4) {
    picture.planes[0][at] = static_cast<std::uint8_t>(blue);
    picture.planes[0][at + 1] = static_cast<std::uint8_t>(green);
    picture.planes[0][at + 2] = static_cast<std::uint8_t>(red);
  }
  return picture;
}

// Full-range BT.709: Y = 0.2126 R + 0.7152 G + 0.0722 B, Cb = (B − Y) / 1.8556 + 128,
// Cr = (R − Y) / 1.5748 + 128, each rounded and kept within 0 … 255.
TEST(PixelFormatConverter, ColoursBecomeFullRangeBT709AndComeBackAlike) {
  struct Case {
    int red, green, blue;
  } cases[] = {{255, 0, 0}, {0, 255, 0},     {0, 0, 255},   {255, 255, 255},
               {0, 0, 0},   {128, 128, 128}, {200, 120, 40}};
  PixelFormatConverter converter;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.red << "," << c.green << "," << c.blue);
    const VideoPixelBuffer nv12 = converter.bgraToNv12(filled(64, 32, c.red, c.green, c.blue));
    ASSERT_EQ(nv12.format, VideoPixelFormat::nv12);
    const double y = 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue;
    auto expected = [](double value) { return std::clamp(std::lround(value), 0L, 255L); };
    EXPECT_NEAR(nv12.planes[0][32 * 16 + 20], expected(y), 1);
    EXPECT_NEAR(nv12.planes[1][8 * 64 + 20], expected((c.blue - y) / 1.8556 + 128), 1);
    EXPECT_NEAR(nv12.planes[1][8 * 64 + 21], expected((c.red - y) / 1.5748 + 128), 1);

    // Back to packed pixels, as the phone shows them.
    const std::uint8_t* planes[] = {nv12.planes[0].data(), nullptr, nullptr};
    std::vector<std::uint8_t> cb(32 * 16), cr(32 * 16);
    for (std::size_t i = 0; i < cb.size(); ++i) {
      cb[i] = nv12.planes[1][2 * i];
      cr[i] = nv12.planes[1][2 * i + 1];
    }
    planes[1] = cb.data();
    planes[2] = cr.data();
    const int strides[] = {64, 32, 32};
    const VideoPixelBuffer back = converter.toBgra(AV_PIX_FMT_YUVJ420P, planes, strides, 64, 32);
    const auto colour = back.bgraAt(20, 16);
    EXPECT_NEAR(colour.red, c.red, 3);
    EXPECT_NEAR(colour.green, c.green, 3);
    EXPECT_NEAR(colour.blue, c.blue, 3);
  }
}

// Widths whose rows are not whole multiples of 64 bytes, as laptop screens have, convert as
// cleanly as the common ones, straight and scaled, into buffers of any width (from a source
// whose rows carry padding too); so do screens a pixel or a row in size, for which the
// conversion wants the whole picture at once (it used to loop for ever setting that up).
TEST(PixelFormatConverter, AnyWidthConvertsToTheRightColour) {
  struct Case {
    int width, height, outWidth, outHeight;
  } cases[] = {{1366, 768, 1366, 768},   {1512, 982, 1512, 982}, {1280, 720, 1280, 720},
               {1920, 1080, 1920, 1080}, {641, 361, 640, 360},   {1366, 768, 1280, 720},
               {1920, 1080, 1366, 768},  {98, 34, 98, 34},       {1, 1, 320, 320},
               {1920, 1, 1920, 2},       {1, 1, 2, 2},           {2, 1, 2, 2},
               {1, 1080, 2, 1080},       {1920, 2, 1920, 2},     {3, 1, 320, 2}};
  const int red = 200, green = 120, blue = 40;
  const double y = 0.2126 * red + 0.7152 * green + 0.0722 * blue;
  const long expectedY = std::lround(y);
  const long expectedCb = std::lround((blue - y) / 1.8556 + 128);
  const long expectedCr = std::lround((red - y) / 1.5748 + 128);
  PixelFormatConverter converter;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << "x" << c.height << " -> " << c.outWidth << "x" << c.outHeight);
    // Rows padded by an odd number of pixels, so the source stride is unaligned as well.
    const VideoPixelBuffer padded = filled(c.width + 3, c.height, red, green, blue);
    const VideoPixelBuffer nv12 = converter.bgraToNv12(padded.planes[0].data(), c.width, c.height,
                                                       padded.strides[0], c.outWidth, c.outHeight);
    for (int row : {0, c.outHeight / 2, c.outHeight - 1}) {
      for (int column : {0, c.outWidth / 2, c.outWidth - 1}) {
        EXPECT_NEAR(nv12.planes[0][row * nv12.strides[0] + column], expectedY, 1)
            << row << "," << column;
      }
      const std::uint8_t* chroma = nv12.planes[1].data() + row / 2 * nv12.strides[1];
      for (int pair : {0, c.outWidth / 4, c.outWidth / 2 - 1}) {
        EXPECT_NEAR(chroma[2 * pair], expectedCb, 1) << row << "," << pair;
        EXPECT_NEAR(chroma[2 * pair + 1], expectedCr, 1) << row << "," << pair;
      }
    }
  }
}

// Scaled on the way: each half of a two-coloured picture keeps its colour at the smaller size,
// written into a buffer that is used again for the next picture.
TEST(PixelFormatConverter, ScalesIntoTheBufferItIsGiven) {
  VideoPixelBuffer picture = filled(1920, 1080, 255, 255, 255);
  for (int y = 0; y < 1080; ++y) {
    std::fill_n(picture.planes[0].data() + y * picture.strides[0], 960 * 4, std::uint8_t{0});
  }
  auto pool = VideoPixelBufferPool::make(VideoPixelFormat::nv12, 960, 540);
  PixelFormatConverter converter;
  for (int round = 0; round < 3; ++round) {
    auto out = pool->take();
    converter.bgraToNv12(picture.planes[0].data(), 1920, 1080, picture.strides[0], *out);
    EXPECT_LE(out->planes[0][270 * 960 + 200], 1);    // black half
    EXPECT_GE(out->planes[0][270 * 960 + 700], 254);  // white half
  }
  EXPECT_EQ(pool->made(), 1u) << "one buffer, used three times";
}

}  // namespace
}  // namespace quillane
