#include "core/files/clipboard_picture.h"

#include <png.h>
#include <turbojpeg.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

namespace quillane {
namespace {

struct Picture {
  int width = 0;
  int height = 0;
  int channels = 3;  // RGB, or RGBA
  Bytes pixels;
};

std::optional<Bytes> readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool withinLimit(int width, int height) {
  return width > 0 && height > 0 &&
         static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <=
             ClipboardPicture::kMaxDeclaredPixels;
}

std::uint16_t read16(const std::uint8_t* p, bool bigEndian) {
  return bigEndian ? static_cast<std::uint16_t>(p[0] << 8 | p[1])
                   : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

std::uint32_t read32(const std::uint8_t* p, bool bigEndian) {
  return bigEndian ? std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
                         std::uint32_t(p[2]) << 8 | p[3]
                   : std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 |
                         std::uint32_t(p[1]) << 8 | p[0];
}

// The EXIF orientation (1 to 8) of a JPEG, 1 when it has none.
int exifOrientation(const Bytes& jpeg) {
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const std::uint8_t marker = jpeg[at + 1];
    if (marker == 0xDA || marker == 0xD9) break;  // image data begins: no more metadata
    const std::size_t length = read16(&jpeg[at + 2], true);
    if (length < 2 || at + 2 + length > jpeg.size()) break;
    const std::uint8_t* segment = &jpeg[at + 4];
    const std::size_t size = length - 2;
    if (marker == 0xE1 && size >= 14 && std::equal(segment, segment + 6, "Exif\0\0")) {
      const std::uint8_t* tiff = segment + 6;
      const std::size_t tiffSize = size - 6;
      const bool bigEndian = tiff[0] == 'M';
      const std::uint32_t ifd = read32(tiff + 4, bigEndian);
      if (ifd + 2 > tiffSize) return 1;
      const std::uint16_t entries = read16(tiff + ifd, bigEndian);
      for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t entry = ifd + 2 + 12 * static_cast<std::size_t>(i);
        if (entry + 12 > tiffSize) break;
        if (read16(tiff + entry, bigEndian) == 0x0112) {
          const int value = read16(tiff + entry + 8, bigEndian);
          return value >= 1 && value <= 8 ? value : 1;
        }
      }
      return 1;
    }
    at += 2 + length;
  }
  return 1;
}

std::optional<Picture> decodeJPEG(const Bytes& file) {
  std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
  if (!decoder) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decoder.get(), file.data(), file.size(), &width, &height, &subsampling,
                          &colorspace) != 0 ||
      !withinLimit(width, height)) {
    return std::nullopt;
  }
  // The library scales by eighths while decoding: the smallest result still at least as large
  // as the PNG will be saves most of the work on big photos.
  const int longer = std::max(width, height);
  const int wanted = std::min(longer, ClipboardPicture::kMaxLongerSide);
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  tjscalingfactor chosen{1, 1};
  for (int i = 0; i < count; ++i) {
    if (TJSCALED(longer, factors[i]) >= wanted &&
        TJSCALED(longer, factors[i]) < TJSCALED(longer, chosen)) {
      chosen = factors[i];
    }
  }
  Picture picture{TJSCALED(width, chosen), TJSCALED(height, chosen), 3, {}};
  picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
  if (tjDecompress2(decoder.get(), file.data(), file.size(), picture.pixels.data(), picture.width,
                    0, picture.height, TJPF_RGB, 0) != 0) {
    return std::nullopt;
  }
  return picture;
}

std::optional<Picture> decodePNG(const Bytes& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return std::nullopt;
  if (!withinLimit(static_cast<int>(image.width), static_cast<int>(image.height))) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  Picture picture{static_cast<int>(image.width), static_cast<int>(image.height), 4, {}};
  picture.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return picture;
}

std::optional<Picture> scaledToFit(Picture picture) {
  const int longer = std::max(picture.width, picture.height);
  if (longer <= ClipboardPicture::kMaxLongerSide) return picture;
  const double scale = double(ClipboardPicture::kMaxLongerSide) / longer;
  const int width = std::max(1, static_cast<int>(picture.width * scale + 0.5));
  const int height = std::max(1, static_cast<int>(picture.height * scale + 0.5));
  const AVPixelFormat format = picture.channels == 4 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
  std::unique_ptr<SwsContext, void (*)(SwsContext*)> scaler(
      sws_getContext(picture.width, picture.height, format, width, height, format, SWS_AREA,
                     nullptr, nullptr, nullptr),
      sws_freeContext);
  if (!scaler) return std::nullopt;
  Picture scaled{width, height, picture.channels, {}};
  scaled.pixels.resize(static_cast<std::size_t>(width) * height * picture.channels);
  const std::uint8_t* source[1] = {picture.pixels.data()};
  const int sourceStride[1] = {picture.width * picture.channels};
  std::uint8_t* target[1] = {scaled.pixels.data()};
  const int targetStride[1] = {width * picture.channels};
  if (sws_scale(scaler.get(), source, sourceStride, 0, picture.height, target, targetStride) !=
      height) {
    return std::nullopt;
  }
  return scaled;
}

// Turns the picture upright: the EXIF orientation says how the stored rows lie.
Picture oriented(const Picture& picture, int orientation) {
  if (orientation <= 1 || orientation > 8) return picture;
  const int w = picture.width, h = picture.height, n = picture.channels;
  const bool swaps = orientation >= 5;
  Picture out{swaps ? h : w, swaps ? w : h, n, Bytes(picture.pixels.size())};
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;
      }
      std::copy_n(&picture.pixels[(static_cast<std::size_t>(sy) * w + sx) * n], n,
                  &out.pixels[(static_cast<std::size_t>(y) * out.width + x) * n]);
    }
  }
  return out;
}

std::optional<Bytes> encodePNG(const Picture& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width);
  image.height = static_cast<png_uint_32>(picture.height);
  image.format = picture.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, picture.pixels.data(), 0, nullptr)) {
    return std::nullopt;
  }
  Bytes png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, picture.pixels.data(), 0, nullptr)) {
    return std::nullopt;
  }
  png.resize(size);
  return png;
}

}  // namespace

std::optional<Bytes> ClipboardPicture::downsampledPNG(const std::filesystem::path& file) {
  const auto bytes = readFile(file);
  if (!bytes || bytes->size() < 8) return std::nullopt;
  std::optional<Picture> picture;
  int orientation = 1;
  if ((*bytes)[0] == 0xFF && (*bytes)[1] == 0xD8) {
    picture = decodeJPEG(*bytes);
    orientation = exifOrientation(*bytes);
  } else if (png_sig_cmp(bytes->data(), 0, 8) == 0) {
    picture = decodePNG(*bytes);
  }
  if (picture) picture = scaledToFit(std::move(*picture));
  if (!picture) return std::nullopt;
  return encodePNG(oriented(*picture, orientation));
}

}  // namespace quillane
