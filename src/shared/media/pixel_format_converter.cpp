#include "shared/media/pixel_format_converter.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <zimg.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillane {

namespace {

std::string zimgFailure() {
  char message[256] = {};
  zimg_get_last_error(message, sizeof message);
  return std::string("colour conversion: ") + message;
}

// zimg reads and writes whole vectors: every plane it is handed must start at an address and
// have a row stride that are multiples of this.
constexpr std::size_t kZimgAlignment = 64;

std::size_t alignedUp(std::size_t bytes) {
  return (bytes + kZimgAlignment - 1) / kZimgAlignment * kZimgAlignment;
}

bool zimgAligned(const void* data, std::ptrdiff_t stride) {
  return reinterpret_cast<std::uintptr_t>(data) % kZimgAlignment == 0 &&
         stride % static_cast<std::ptrdiff_t>(kZimgAlignment) == 0;
}

// Memory aligned for the library's vector code, freed with free().
struct AlignedFree {
  void operator()(void* pointer) const { std::free(pointer); }
};

// A zero-filled plane of `rows` rows of at least `width` bytes, aligned for zimg.
struct AlignedPlane {
  std::unique_ptr<std::uint8_t, AlignedFree> data;
  std::ptrdiff_t stride = 0;

  void allocate(int width, int rows) {
    stride = static_cast<std::ptrdiff_t>(alignedUp(static_cast<std::size_t>(width)));
    const std::size_t bytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(rows);
    data.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kZimgAlignment, bytes)));
    if (!data) throw std::bad_alloc();
    std::memset(data.get(), 0, bytes);
  }
  std::uint8_t* row(std::size_t index) const { return data.get() + index * stride; }
};

}  // namespace

// One conversion graph: packed rows in, full-range BT.709 4:2:0 out, scaled on the way.
struct PixelFormatConverter::Graph {
  int width = 0;
  int height = 0;
  int outWidth = 0;
  int outHeight = 0;
  zimg_filter_graph* graph = nullptr;
  std::unique_ptr<void, AlignedFree> scratch;
  // The planes of the rows the graph reads at a time (a ring of `mask` + 1 rows each, or every
  // row of the picture when `mask` is ZIMG_BUFFER_MAX).
  unsigned mask = 0;
  AlignedPlane red, green, blue;
  // The chroma planes before they are interleaved.
  AlignedPlane cb, cr;
  // Luma, when the caller's plane is not aligned for zimg; allocated on first need.
  AlignedPlane luma;

  // What the row callback needs of the picture being converted.
  const std::uint8_t* pixels = nullptr;
  int stride = 0;

  ~Graph() { zimg_filter_graph_free(graph); }

  // Splits picture row `row` into the planes' ring.
  static int splitRow(void* user, unsigned row, unsigned, unsigned) {
    auto* self = static_cast<Graph*>(user);
    const std::size_t slot = row & self->mask;
    const int stride = static_cast<int>(self->red.stride);
    libyuv::SplitARGBPlane(self->pixels + static_cast<std::size_t>(row) * self->stride,
                           self->stride, self->red.row(slot), stride, self->green.row(slot), stride,
                           self->blue.row(slot), stride, nullptr, 0, self->width, 1);
    return 0;
  }
};

PixelFormatConverter::PixelFormatConverter() = default;

PixelFormatConverter::~PixelFormatConverter() { sws_freeContext(context_); }

PixelFormatConverter::Graph& PixelFormatConverter::graphFor(int width, int height, int outWidth,
                                                            int outHeight) {
  if (graph_ && graph_->width == width && graph_->height == height &&
      graph_->outWidth == outWidth && graph_->outHeight == outHeight) {
    return *graph_;
  }
  graph_.reset();
  zimg_image_format in, out;
  zimg_image_format_default(&in, ZIMG_API_VERSION);
  zimg_image_format_default(&out, ZIMG_API_VERSION);
  in.width = static_cast<unsigned>(width);
  in.height = static_cast<unsigned>(height);
  in.pixel_type = ZIMG_PIXEL_BYTE;
  in.color_family = ZIMG_COLOR_RGB;
  in.matrix_coefficients = ZIMG_MATRIX_RGB;
  in.pixel_range = ZIMG_RANGE_FULL;
  out.width = static_cast<unsigned>(outWidth);
  out.height = static_cast<unsigned>(outHeight);
  out.pixel_type = ZIMG_PIXEL_BYTE;
  out.color_family = ZIMG_COLOR_YUV;
  out.matrix_coefficients = ZIMG_MATRIX_709;
  out.pixel_range = ZIMG_RANGE_FULL;
  out.subsample_w = 1;
  out.subsample_h = 1;
  out.chroma_location = ZIMG_CHROMA_LEFT;  // H.264's default siting
  zimg_graph_builder_params params;
  zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
  params.resample_filter = ZIMG_RESIZE_BILINEAR;
  params.resample_filter_uv = ZIMG_RESIZE_BILINEAR;
  params.dither_type = ZIMG_DITHER_NONE;
  params.cpu_type = ZIMG_CPU_AUTO;

  auto graph = std::make_unique<Graph>();
  graph->graph = zimg_filter_graph_build(&in, &out, &params);
  if (!graph->graph) throw std::runtime_error(zimgFailure());
  std::size_t scratchBytes = 0;
  unsigned rows = 0;
  if (zimg_filter_graph_get_tmp_size(graph->graph, &scratchBytes) != ZIMG_ERROR_SUCCESS ||
      zimg_filter_graph_get_input_buffering(graph->graph, &rows) != ZIMG_ERROR_SUCCESS) {
    throw std::runtime_error(zimgFailure());
  }
  graph->scratch.reset(
      std::aligned_alloc(kZimgAlignment, alignedUp(scratchBytes) + kZimgAlignment));
  if (!graph->scratch) throw std::bad_alloc();
  // The rows zimg reads at a time, in a ring whose size is a power of two; or every row of the
  // picture when it wants more than that many, as it does for a picture a row or two high
  // (ZIMG_BUFFER_MAX: the whole picture at once).
  const auto pictureRows = static_cast<unsigned>(height);
  unsigned ring = 1;
  while (ring < rows && ring < pictureRows) ring *= 2;
  if (ring >= pictureRows) ring = pictureRows;
  graph->mask = ring == pictureRows ? ZIMG_BUFFER_MAX : ring - 1;
  graph->width = width;
  graph->height = height;
  graph->outWidth = outWidth;
  graph->outHeight = outHeight;
  for (AlignedPlane* plane : {&graph->red, &graph->green, &graph->blue}) {
    plane->allocate(width, static_cast<int>(ring));
  }
  graph->cb.allocate(outWidth / 2, outHeight / 2);
  graph->cr.allocate(outWidth / 2, outHeight / 2);
  graph_ = std::move(graph);
  return *graph_;
}

void PixelFormatConverter::bgraToNv12(const std::uint8_t* pixels, int width, int height, int stride,
                                      VideoPixelBuffer& out) {
  Graph& graph = graphFor(width, height, out.width, out.height);
  graph.pixels = pixels;
  graph.stride = stride;

  zimg_image_buffer_const source{};
  source.version = ZIMG_API_VERSION;
  const AlignedPlane* planes[] = {&graph.red, &graph.green, &graph.blue};
  for (int plane = 0; plane < 3; ++plane) {
    source.plane[plane].data = planes[plane]->data.get();
    source.plane[plane].stride = planes[plane]->stride;
    source.plane[plane].mask = graph.mask;
  }
  // Luma goes straight into the caller's plane when zimg can write there, else through ours.
  const bool lumaDirect = zimgAligned(out.planes[0].data(), out.strides[0]);
  if (!lumaDirect && !graph.luma.data) graph.luma.allocate(out.width, out.height);
  zimg_image_buffer target{};
  target.version = ZIMG_API_VERSION;
  const int chromaWidth = out.width / 2;
  target.plane[0].data = lumaDirect ? out.planes[0].data() : graph.luma.data.get();
  target.plane[0].stride = lumaDirect ? out.strides[0] : graph.luma.stride;
  target.plane[0].mask = ZIMG_BUFFER_MAX;
  target.plane[1].data = graph.cb.data.get();
  target.plane[1].stride = graph.cb.stride;
  target.plane[1].mask = ZIMG_BUFFER_MAX;
  target.plane[2].data = graph.cr.data.get();
  target.plane[2].stride = graph.cr.stride;
  target.plane[2].mask = ZIMG_BUFFER_MAX;
  const zimg_error_code_e status =
      zimg_filter_graph_process(graph.graph, &source, &target, graph.scratch.get(),
                                &Graph::splitRow, &graph, nullptr, nullptr);
  graph.pixels = nullptr;
  if (status != ZIMG_ERROR_SUCCESS) throw std::runtime_error(zimgFailure());
  if (!lumaDirect) {
    libyuv::CopyPlane(graph.luma.data.get(), static_cast<int>(graph.luma.stride),
                      out.planes[0].data(), out.strides[0], out.width, out.height);
  }
  libyuv::MergeUVPlane(graph.cb.data.get(), static_cast<int>(graph.cb.stride), graph.cr.data.get(),
                       static_cast<int>(graph.cr.stride), out.planes[1].data(), out.strides[1],
                       chromaWidth, out.height / 2);
}

VideoPixelBuffer PixelFormatConverter::bgraToNv12(const std::uint8_t* pixels, int width, int height,
                                                  int stride, int outWidth, int outHeight) {
  VideoPixelBuffer out = VideoPixelBuffer::make(VideoPixelFormat::nv12, outWidth, outHeight);
  bgraToNv12(pixels, width, height, stride, out);
  return out;
}

SwsContext* PixelFormatConverter::scaler(int sourceFormat, int width, int height, int targetFormat,
                                         int outWidth, int outHeight) {
  const int flags = (width == outWidth && height == outHeight) ? SWS_POINT : SWS_BILINEAR;
  context_ = sws_getCachedContext(context_, width, height, static_cast<AVPixelFormat>(sourceFormat),
                                  outWidth, outHeight, static_cast<AVPixelFormat>(targetFormat),
                                  flags, nullptr, nullptr, nullptr);
  if (!context_) throw std::runtime_error("no colour converter for these formats");
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // Full range on both sides; RGB is always full range, Y'CbCr is told to be so as well.
  sws_setColorspaceDetails(context_, bt709, 1, bt709, 1, 0, 1 << 16, 1 << 16);
  return context_;
}

VideoPixelBuffer PixelFormatConverter::toBgra(int avPixelFormat, const std::uint8_t* const planes[],
                                              const int strides[], int width, int height,
                                              int outWidth, int outHeight) {
  if (outWidth <= 0 || outHeight <= 0) {
    outWidth = width;
    outHeight = height;
  }
  VideoPixelBuffer out = VideoPixelBuffer::make(VideoPixelFormat::bgra, outWidth, outHeight);
  toBgra(avPixelFormat, planes, strides, width, height, out);
  return out;
}

void PixelFormatConverter::toBgra(int avPixelFormat, const std::uint8_t* const planes[],
                                  const int strides[], int width, int height,
                                  VideoPixelBuffer& out) {
  // The decoder reports full-range 4:2:0 as the "J" formats.
  const bool planar420 =
      avPixelFormat == AV_PIX_FMT_YUV420P || avPixelFormat == AV_PIX_FMT_YUVJ420P;
  if (planar420 && out.width == width && out.height == height) {
    // libyuv's "ARGB" is the byte order blue, green, red, alpha.
    libyuv::I420ToARGBMatrix(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2],
                             out.planes[0].data(), out.strides[0], &libyuv::kYuvF709Constants,
                             width, height);
    return;
  }
  // The scaler wants the plain formats with the range set separately.
  const int source = avPixelFormat == AV_PIX_FMT_YUVJ420P ? AV_PIX_FMT_YUV420P : avPixelFormat;
  SwsContext* context = scaler(source, width, height, AV_PIX_FMT_BGRA, out.width, out.height);
  std::uint8_t* target[] = {out.planes[0].data()};
  sws_scale(context, planes, strides, 0, height, target, out.strides);
}

}  // namespace quillane
