#include "core/files/clipboard_picture.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <fstream>

#include "test_support/temp_dir.h"

namespace quillane {
namespace {

struct Decoded {
  int width = 0;
  int height = 0;
  Bytes rgba;
  std::array<std::uint8_t, 3> at(int x, int y) const {
    const auto* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2]};
  }
};

Decoded decodePNG(const Bytes& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return {};
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  return out;
}

// Left half red, right half blue.
Bytes twoColours(int width, int height, int channels) {
  Bytes pixels(static_cast<std::size_t>(width) * height * channels, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * channels];
      p[x < width / 2 ? 0 : 2] = 255;
      if (channels == 4) p[3] = 255;
    }
  }
  return pixels;
}

Bytes jpeg(int width, int height) {
  tjhandle encoder = tjInitCompress();
  Bytes pixels = twoColours(width, height, 3);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(encoder, pixels.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
  Bytes bytes(out, out + size);
  tjFree(out);
  tjDestroy(encoder);
  return bytes;
}

// An APP1 segment holding a big-endian EXIF block with only the orientation, after SOI.
Bytes withOrientation(Bytes jpeg, std::uint8_t orientation) {
  const Bytes app1{0xFF, 0xE1,        0x00, 0x22, 'E',  'x',  'i',  'f',  0, 0,  // header
                   'M',  'M',         0x00, 0x2A, 0x00, 0x00, 0x00, 0x08,        // TIFF
                   0x00, 0x01,                                                   // one entry
                   0x01, 0x12,        0x00, 0x03, 0x00, 0x00, 0x00, 0x01,        // SHORT x1
                   0x00, orientation, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};       // value, next
  jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
  return jpeg;
}

Bytes png(int width, int height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  const Bytes pixels = twoColours(width, height, 4);
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  Bytes out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

// The CRC-32 that PNG chunks carry.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

void put32(std::uint8_t* p, std::uint32_t value) {
  p[0] = value >> 24, p[1] = value >> 16, p[2] = value >> 8, p[3] = value;
}

class ClipboardPictureTest : public ::testing::Test {
 protected:
  std::optional<Bytes> convert(const Bytes& bytes) {
    const auto path = folder.path() / "picture";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return ClipboardPicture::downsampledPNG(path);
  }
  TempDir folder;
};

TEST_F(ClipboardPictureTest, APhotoIsTurnedUprightByItsOrientation) {
  struct Case {
    std::uint8_t orientation;
    int width, height;
    // Where red ends up: the first and the last row or column.
    bool redOnTop, redOnLeft;
  };
  for (const Case& c : {Case{1, 200, 100, false, true}, Case{3, 200, 100, false, false},
                        Case{6, 100, 200, true, false}, Case{8, 100, 200, false, false}}) {
    const auto out = convert(withOrientation(jpeg(200, 100), c.orientation));
    ASSERT_TRUE(out) << int(c.orientation);
    const Decoded picture = decodePNG(*out);
    EXPECT_EQ(picture.width, c.width) << int(c.orientation);
    EXPECT_EQ(picture.height, c.height) << int(c.orientation);
    const auto corner = picture.at(2, 2);
    if (c.orientation >= 5) {
      EXPECT_EQ(corner[0] > 200, c.redOnTop) << int(c.orientation);
    } else {
      EXPECT_EQ(corner[0] > 200, c.redOnLeft) << int(c.orientation);
    }
  }
}

TEST_F(ClipboardPictureTest, LargePicturesAreScaledToTheLongerSideLimit) {
  const auto out = convert(png(5000, 200));
  ASSERT_TRUE(out);
  const Decoded picture = decodePNG(*out);
  EXPECT_EQ(picture.width, 4096);
  EXPECT_EQ(picture.height, 164);
  EXPECT_GT(picture.at(10, 80)[0], 200);
  EXPECT_GT(picture.at(4000, 80)[2], 200);
  // A small one keeps its size.
  EXPECT_EQ(decodePNG(*convert(png(30, 20))).width, 30);
}

TEST_F(ClipboardPictureTest, PicturesThatDeclareTooManyPixelsOrDoNotDecodeGiveNoPNG) {
  // A few hundred bytes that declare 20000 x 20000 pixels: refused from the header alone.
  Bytes huge = png(4, 4);
  put32(&huge[16], 20000);
  put32(&huge[20], 20000);
  put32(&huge[29], static_cast<std::uint32_t>(crc32(&huge[12], 17)));
  EXPECT_FALSE(convert(huge));
  Bytes hugeJPEG = jpeg(16, 8);
  for (std::size_t i = 2; i + 9 < hugeJPEG.size(); ++i) {
    if (hugeJPEG[i] == 0xFF && hugeJPEG[i + 1] == 0xC0) {  // the frame header
      hugeJPEG[i + 5] = 0xFF, hugeJPEG[i + 6] = 0xFF, hugeJPEG[i + 7] = 0xFF,
                   hugeJPEG[i + 8] = 0xFF;
      break;
    }
  }
  EXPECT_FALSE(convert(hugeJPEG));

  Bytes truncated = jpeg(64, 64);
  truncated.resize(truncated.size() / 3);
  for (const Bytes& bad :
       {toBytes("not a picture at all"), toBytes("GIF89a......"), truncated, Bytes{}}) {
    EXPECT_FALSE(convert(bad));
  }
}

}  // namespace
}  // namespace quillane
