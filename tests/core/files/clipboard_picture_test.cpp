#include "core/files/clipboard_picture.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <fstream>

#include "test_support/repeated_scan_jpeg.h"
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

Bytes jpeg(int width, int height, int flags = 0) {
  return encodedJpeg(twoColours(width, height, 3), width, height, flags);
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

// A PNG whose header declares `width` x `height` over the pixels of a 4 x 4 one.
Bytes pngDeclaring(std::uint32_t width, std::uint32_t height) {
  Bytes out = png(4, 4);
  put32(&out[16], width);
  put32(&out[20], height);
  put32(&out[29], crc32(&out[12], 17));
  return out;
}

// A JPEG whose frame header declares `width` x `height` over the data of a 16 x 8 one.
Bytes jpegDeclaring(std::uint16_t width, std::uint16_t height, int flags = 0) {
  Bytes out = jpeg(16, 8, flags);
  for (std::size_t i = 2; i + 9 < out.size(); ++i) {
    if (out[i] == 0xFF && (out[i + 1] == 0xC0 || out[i + 1] == 0xC2)) {  // the frame header
      out[i + 5] = height >> 8, out[i + 6] = height & 0xFF;
      out[i + 7] = width >> 8, out[i + 8] = width & 0xFF;
      break;
    }
  }
  return out;
}

// 99 bytes: the start of a JPEG and an EXIF block whose first directory lies at `offset`, far
// beyond the block.
Bytes exifPointingAt(std::uint32_t offset) {
  Bytes out{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 95, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0x00, 0x2A};
  out.resize(20);
  put32(&out[16], offset);
  out.resize(99, 0x00);
  return out;
}

class ClipboardPictureTest : public ::testing::Test {
 protected:
  std::optional<Bytes> convert(const Bytes& bytes) {
    const auto path = folder.path() / "picture";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return ClipboardPicture::downsampledPNG(path).png;
  }
  std::string refusal(const Bytes& bytes) { return ClipboardPicture::convert(bytes).refusal; }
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
  EXPECT_FALSE(convert(pngDeclaring(20000, 20000)));
  EXPECT_FALSE(convert(jpegDeclaring(0xFFFF, 0xFFFF)));

  Bytes truncated = jpeg(64, 64);
  truncated.resize(truncated.size() / 3);
  for (const Bytes& bad :
       {toBytes("not a picture at all"), toBytes("GIF89a......"), truncated, Bytes{}}) {
    EXPECT_FALSE(convert(bad));
  }
}

TEST_F(ClipboardPictureTest, EXIFDirectoriesOutsideTheirBlockAreNotFollowed) {
  // Offsets near the top of 32 bits once wrapped the bounds check and read gigabytes past the
  // file.
  for (const std::uint32_t offset :
       {0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFF4u, 0x80000000u, 86u, 85u}) {
    const Bytes crafted = exifPointingAt(offset);
    EXPECT_EQ(ClipboardPicture::exifOrientation(crafted), 1) << offset;
    EXPECT_FALSE(convert(crafted)) << offset;
    // The same block in front of a real picture: the picture is kept as it is stored.
    Bytes photo = jpeg(20, 10);
    photo.insert(photo.begin() + 2, crafted.begin() + 2, crafted.end());
    const auto out = convert(photo);
    ASSERT_TRUE(out) << offset;
    EXPECT_EQ(decodePNG(*out).width, 20) << offset;
  }
}

TEST_F(ClipboardPictureTest, JPEGsAreDecodedScaledDownToWhatTheResultNeeds) {
  using Size = ClipboardPicture::Size;
  struct Case {
    int width, height;
    Size decoded;
  };
  for (const Case& c : {Case{4000, 3000, {4000, 3000}}, Case{4096, 10, {4096, 10}},
                        Case{10000, 10000, {5000, 5000}}, Case{8192, 6144, {4096, 3072}},
                        Case{8190, 100, {5119, 63}}, Case{65535, 1500, {8192, 188}}}) {
    EXPECT_EQ(ClipboardPicture::jpegDecodeSize(c.width, c.height), c.decoded)
        << c.width << "x" << c.height;
  }
}

TEST_F(ClipboardPictureTest, PicturesDecodedWholeHaveALowerPixelLimit) {
  const std::string tooLarge = "larger than the 24 megapixels the clipboard takes";
  // The 290 KB PNG that took 486 MB: refused from its header.
  EXPECT_EQ(refusal(pngDeclaring(10000, 10000)), "a PNG of 10000 x 10000 pixels is " + tooLarge);
  EXPECT_EQ(refusal(pngDeclaring(6000, 4001)), "a PNG of 6000 x 4001 pixels is " + tooLarge);
  // At the limit the PNG is decoded (and this one's few bytes of data fail).
  EXPECT_EQ(refusal(pngDeclaring(6000, 4000)), "the PNG could not be decoded");

  // A progressive JPEG is buffered whole by its decoder: the same limit.
  EXPECT_EQ(refusal(jpegDeclaring(6000, 4001, TJFLAG_PROGRESSIVE)),
            "a JPEG of 6000 x 4001 pixels is " + tooLarge);
  // A baseline one is decoded scaled down, up to the higher limit.
  EXPECT_EQ(refusal(jpegDeclaring(6000, 4001)), "the JPEG could not be decoded");
  EXPECT_EQ(refusal(jpegDeclaring(12000, 9000)),
            "a JPEG of 12000 x 9000 pixels is larger than the 100 megapixels the clipboard "
            "takes");
  // A progressive one within the limit converts as ever.
  EXPECT_EQ(decodePNG(*convert(jpeg(300, 200, TJFLAG_PROGRESSIVE))).width, 300);
}

TEST_F(ClipboardPictureTest, JPEGsOfMoreScansThanEncodersWriteAreRefusedBeforeDecoding) {
  // A few hundred kilobytes of one scan repeated thousands of times once took seconds of
  // processor time per picture: refused from a walk over its markers.
  EXPECT_EQ(refusal(jpegOfRepeatedScans(64, 64, 3000)),
            "a JPEG of 3000 scans has more than the 100 scans the clipboard takes");
  EXPECT_EQ(refusal(jpegOfRepeatedScans(64, 64, 101)),
            "a JPEG of 101 scans has more than the 100 scans the clipboard takes");
  EXPECT_EQ(ClipboardPicture::jpegScanCount(jpegOfRepeatedScans(64, 64, 100)), 100u);
  EXPECT_FALSE(refusal(jpegOfRepeatedScans(64, 64, 100)).starts_with("a JPEG of 100 scans"));
  // What encoders write: one scan, or a progressive script's ten.
  EXPECT_EQ(ClipboardPicture::jpegScanCount(jpeg(64, 64)), 1u);
  EXPECT_EQ(ClipboardPicture::jpegScanCount(jpeg(64, 64, TJFLAG_PROGRESSIVE)),
            kProgressiveScriptScans);
  EXPECT_EQ(decodePNG(*convert(jpeg(64, 64, TJFLAG_PROGRESSIVE))).width, 64);
  // Scan markers inside a segment are not scans.
  Bytes hidden = jpeg(64, 64);
  const Bytes comment{0xFF, 0xFE, 0x00, 0x06, 0xFF, 0xDA, 0xFF, 0xDA};
  hidden.insert(hidden.begin() + 2, comment.begin(), comment.end());
  EXPECT_EQ(ClipboardPicture::jpegScanCount(hidden), 1u);
  EXPECT_EQ(decodePNG(*convert(hidden)).width, 64);
}

}  // namespace
}  // namespace quillane
