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
#include <mutex>
#include <string>
#include <variant>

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

bool withinLimit(std::uint64_t width, std::uint64_t height, std::uint64_t limit) {
  return width > 0 && height > 0 && width * height <= limit;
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

// The orientation entry of an EXIF block (the TIFF structure after "Exif\0\0"), 1 when there
// is none. Offsets come from the file: each is checked in 64 bits against the block's size
// before anything is read at it.
int orientationInTIFF(ByteView tiff) {
  if (tiff.size() < 8) return 1;
  const bool bigEndian = tiff[0] == 'M' && tiff[1] == 'M';
  if (!bigEndian && !(tiff[0] == 'I' && tiff[1] == 'I')) return 1;
  const std::uint64_t directory = read32(&tiff[4], bigEndian);
  if (directory + 2 > tiff.size()) return 1;
  const std::uint16_t entries = read16(&tiff[directory], bigEndian);
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::uint64_t entry = directory + 2 + 12 * i;
    if (entry + 12 > tiff.size()) break;
    if (read16(&tiff[entry], bigEndian) == 0x0112) {
      const int value = read16(&tiff[entry + 8], bigEndian);
      return value >= 1 && value <= 8 ? value : 1;
    }
  }
  return 1;
}

// What the segments before a JPEG's image data say.
struct JPEGHeaders {
  int orientation = 1;
  // The decoder keeps every coefficient of the whole image while it reads: progressive
  // pictures, and pictures whose first scan holds fewer components than the frame. True also
  // when the segments could not be followed up to the first scan.
  bool buffersWholeImage = true;
};

JPEGHeaders readJPEGHeaders(ByteView jpeg) {
  JPEGHeaders headers;
  bool orientationFound = false;
  int frameComponents = 0;
  bool progressive = false;
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const std::uint8_t marker = jpeg[at + 1];
    if (marker == 0xD9) break;
    const std::size_t length = read16(&jpeg[at + 2], true);
    if (length < 2 || at + 2 + length > jpeg.size()) break;
    const ByteView segment = jpeg.subspan(at + 4, length - 2);
    const bool isFrame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (isFrame && segment.size() >= 6) {
      frameComponents = segment[5];
      progressive = (marker & 0x03) == 0x02;  // C2, C6, CA, CE
    } else if (marker == 0xDA) {              // the first scan: the image data follows
      if (frameComponents > 0 && !segment.empty()) {
        headers.buffersWholeImage = progressive || segment[0] < frameComponents;
      }
      break;
    } else if (marker == 0xE1 && !orientationFound && segment.size() >= 6 &&
               std::equal(segment.begin(), segment.begin() + 6, "Exif\0\0")) {
      headers.orientation = orientationInTIFF(segment.subspan(6));
      orientationFound = true;
    }
    at += 2 + length;
  }
  return headers;
}

std::string pixelsRefusal(const char* kind, int width, int height, std::uint64_t limit) {
  return std::string(kind) + " of " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels is larger than the " + std::to_string(limit / 1'000'000) +
         " megapixels the clipboard takes";
}

std::variant<Picture, std::string> decodeJPEG(ByteView file, const JPEGHeaders& headers) {
  std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
  if (!decoder) return std::string("the JPEG decoder could not start");
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decoder.get(), file.data(), file.size(), &width, &height, &subsampling,
                          &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    return std::string("the JPEG could not be read");
  }
  const std::uint64_t limit = headers.buffersWholeImage ? ClipboardPicture::kMaxWholeDecodePixels
                                                        : ClipboardPicture::kMaxDeclaredPixels;
  if (!withinLimit(width, height, limit)) return pixelsRefusal("a JPEG", width, height, limit);
  if (const auto scans = ClipboardPicture::jpegScanCount(file);
      scans > ClipboardPicture::kMaxJPEGScans) {
    return "a JPEG of " + std::to_string(scans) + " scans has more than the " +
           std::to_string(ClipboardPicture::kMaxJPEGScans) + " scans the clipboard takes";
  }
  const auto size = ClipboardPicture::jpegDecodeSize(width, height);
  Picture picture{size.width, size.height, 3, {}};
  picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
  if (tjDecompress2(decoder.get(), file.data(), file.size(), picture.pixels.data(), picture.width,
                    0, picture.height, TJPF_RGB, TJFLAG_LIMITSCANS) != 0) {
    return std::string("the JPEG could not be decoded");
  }
  return picture;
}

std::variant<Picture, std::string> decodePNG(ByteView file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
    return std::string("the PNG could not be read");
  }
  // libpng cannot scale while it decodes: the whole picture is held as RGBA.
  if (!withinLimit(image.width, image.height, ClipboardPicture::kMaxWholeDecodePixels)) {
    png_image_free(&image);
    return pixelsRefusal("a PNG", static_cast<int>(image.width), static_cast<int>(image.height),
                         ClipboardPicture::kMaxWholeDecodePixels);
  }
  image.format = PNG_FORMAT_RGBA;
  Picture picture{static_cast<int>(image.width), static_cast<int>(image.height), 4, {}};
  picture.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::string("the PNG could not be decoded");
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

ClipboardPicture::Size ClipboardPicture::jpegDecodeSize(int width, int height) {
  // The decoder scales by eighths while decoding: the smallest result still at least as large
  // as the PNG will be saves most of the work and memory on big photos.
  const int longer = std::max(width, height);
  const int wanted = std::min(longer, kMaxLongerSide);
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  tjscalingfactor chosen{1, 1};
  for (int i = 0; i < count; ++i) {
    if (TJSCALED(longer, factors[i]) >= wanted &&
        TJSCALED(longer, factors[i]) < TJSCALED(longer, chosen)) {
      chosen = factors[i];
    }
  }
  return {TJSCALED(width, chosen), TJSCALED(height, chosen)};
}

int ClipboardPicture::exifOrientation(ByteView jpeg) { return readJPEGHeaders(jpeg).orientation; }

std::size_t ClipboardPicture::jpegScanCount(ByteView jpeg) {
  // Walked as the decoder reads: a segment is passed over by its length, and everything else
  // (a scan's image data, or bytes the decoder skips) up to the next marker, which is 0xFF
  // followed by neither a stuffed 0x00, a restart marker nor a fill byte 0xFF.
  std::size_t scans = 0;
  std::size_t at = 2;
  while (at + 1 < jpeg.size()) {
    if (jpeg[at] != 0xFF) {
      ++at;
      continue;
    }
    const std::uint8_t marker = jpeg[at + 1];
    if (marker == 0xD9) break;  // end of image
    const bool standalone =
        marker == 0xFF || marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8);
    if (standalone) {
      at += marker == 0xFF ? 1 : 2;
      continue;
    }
    if (marker == 0xDA) ++scans;
    if (at + 4 > jpeg.size()) break;
    at += 2 + read16(&jpeg[at + 2], true);
  }
  return scans;
}

ClipboardPicture::Conversion ClipboardPicture::convert(ByteView bytes) {
  const bool isJPEG = bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8;
  const bool isPNG = bytes.size() >= 8 && png_sig_cmp(bytes.data(), 0, 8) == 0;
  if (!isJPEG && !isPNG) return {.refusal = "it is neither a JPEG nor a PNG"};

  // Pictures that several transfers finish at once wait for each other here, so that their
  // pixels are never in memory together.
  static std::mutex oneAtATime;
  std::lock_guard guard(oneAtATime);
  int orientation = 1;
  std::variant<Picture, std::string> decoded;
  if (isJPEG) {
    const JPEGHeaders headers = readJPEGHeaders(bytes);
    orientation = headers.orientation;
    decoded = decodeJPEG(bytes, headers);
  } else {
    decoded = decodePNG(bytes);
  }
  if (auto* refusal = std::get_if<std::string>(&decoded)) return {.refusal = std::move(*refusal)};
  auto picture = scaledToFit(std::move(std::get<Picture>(decoded)));
  if (!picture) return {.refusal = "the picture could not be scaled"};
  auto png = encodePNG(oriented(*picture, orientation));
  if (!png) return {.refusal = "the PNG could not be written"};
  return {.png = std::move(png)};
}

ClipboardPicture::Conversion ClipboardPicture::downsampledPNG(const std::filesystem::path& file) {
  const auto bytes = readFile(file);
  if (!bytes) return {.refusal = "the file could not be read"};
  return convert(*bytes);
}

}  // namespace quillane
