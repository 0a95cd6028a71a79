// The conversion of a 1080p screen picture (blue, green, red, unused) to the encoder's
// full-range BT.709 nv12, as the screen source does it (`BM_ColourConversion1080p`), beside the
// best library conversion of the same picture to the same format and range, bare
// (`BM_ColourConversion1080pFloor`): libswscale in one call, and zimg on planes that libyuv
// splits off the whole picture and interleaves back, whichever is faster. This system's libyuv
// converts to BT.601 only, so it has no conversion of its own here.
//
// Figures in milliseconds per picture; the converter's benchmark also times the floor in the
// same run, picture by picture in turn, and reports "ratio" = ours ÷ floor, with the machine's
// load average.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <libyuv/planar_functions.h>
#include <zimg.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "shared/media/moving_stripes.h"
#include "shared/media/pixel_format_converter.h"
#include "shared/media/video_pixel_buffer_pool.h"
#include "thread_cpu.h"

namespace quillane {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// libswscale set up once for the picture, then one call per picture.
class BareSwscale {
 public:
  BareSwscale() {
    context_ = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGR0, kWidth, kHeight, AV_PIX_FMT_NV12,
                              SWS_POINT, nullptr, nullptr, nullptr);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(context_, bt709, 1, bt709, 1, 0, 1 << 16, 1 << 16);
  }
  ~BareSwscale() { sws_freeContext(context_); }
  void convert(const VideoPixelBuffer& in, VideoPixelBuffer& out) {
    const std::uint8_t* source[] = {in.planes[0].data()};
    std::uint8_t* target[] = {out.planes[0].data(), out.planes[1].data()};
    sws_scale(context_, source, in.strides, 0, kHeight, target, out.strides);
  }

 private:
  SwsContext* context_;
};

// zimg's graph built once for the picture; per picture: split into planes, convert, interleave.
class BareZimg {
 public:
  BareZimg() : red_(kWidth * kHeight), green_(kWidth * kHeight), blue_(kWidth * kHeight) {
    zimg_image_format in, out;
    zimg_image_format_default(&in, ZIMG_API_VERSION);
    zimg_image_format_default(&out, ZIMG_API_VERSION);
    in.width = out.width = kWidth;
    in.height = out.height = kHeight;
    in.pixel_type = out.pixel_type = ZIMG_PIXEL_BYTE;
    in.color_family = ZIMG_COLOR_RGB;
    in.matrix_coefficients = ZIMG_MATRIX_RGB;
    in.pixel_range = out.pixel_range = ZIMG_RANGE_FULL;
    out.color_family = ZIMG_COLOR_YUV;
    out.matrix_coefficients = ZIMG_MATRIX_709;
    out.subsample_w = out.subsample_h = 1;
    out.chroma_location = ZIMG_CHROMA_LEFT;
    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    params.resample_filter_uv = ZIMG_RESIZE_BILINEAR;
    params.dither_type = ZIMG_DITHER_NONE;
    graph_ = zimg_filter_graph_build(&in, &out, &params);
    std::size_t bytes = 0;
    zimg_filter_graph_get_tmp_size(graph_, &bytes);
    scratch_ = std::aligned_alloc(64, (bytes + 63) / 64 * 64 + 64);
    cb_.resize(kWidth / 2 * kHeight / 2);
    cr_.resize(kWidth / 2 * kHeight / 2);
  }
  ~BareZimg() {
    zimg_filter_graph_free(graph_);
    std::free(scratch_);
  }
  void convert(const VideoPixelBuffer& in, VideoPixelBuffer& out) {
    libyuv::SplitARGBPlane(in.planes[0].data(), in.strides[0], red_.data(), kWidth, green_.data(),
                           kWidth, blue_.data(), kWidth, nullptr, 0, kWidth, kHeight);
    zimg_image_buffer_const source{};
    source.version = ZIMG_API_VERSION;
    std::uint8_t* planes[] = {red_.data(), green_.data(), blue_.data()};
    for (int i = 0; i < 3; ++i) {
      source.plane[i].data = planes[i];
      source.plane[i].stride = kWidth;
      source.plane[i].mask = ZIMG_BUFFER_MAX;
    }
    zimg_image_buffer target{};
    target.version = ZIMG_API_VERSION;
    std::uint8_t* outPlanes[] = {out.planes[0].data(), cb_.data(), cr_.data()};
    const int strides[] = {out.strides[0], kWidth / 2, kWidth / 2};
    for (int i = 0; i < 3; ++i) {
      target.plane[i].data = outPlanes[i];
      target.plane[i].stride = strides[i];
      target.plane[i].mask = ZIMG_BUFFER_MAX;
    }
    zimg_filter_graph_process(graph_, &source, &target, scratch_, nullptr, nullptr, nullptr,
                              nullptr);
    libyuv::MergeUVPlane(cb_.data(), kWidth / 2, cr_.data(), kWidth / 2, out.planes[1].data(),
                         out.strides[1], kWidth / 2, kHeight / 2);
  }

 private:
  zimg_filter_graph* graph_ = nullptr;
  void* scratch_ = nullptr;
  std::vector<std::uint8_t> red_, green_, blue_, cb_, cr_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The floor of one picture: the faster of the two bare conversions.
struct Floor {
  BareSwscale swscale;
  BareZimg zimg;
  std::vector<double> swscaleMillis, zimgMillis;
  double convert(const VideoPixelBuffer& in, VideoPixelBuffer& out) {
    auto start = Clock::now();
    swscale.convert(in, out);
    swscaleMillis.push_back(millisSince(start));
    start = Clock::now();
    zimg.convert(in, out);
    zimgMillis.push_back(millisSince(start));
    return std::min(swscaleMillis.back(), zimgMillis.back());
  }
  void report(benchmark::State& state) {
    state.counters["swscale_ms"] = median(swscaleMillis);
    state.counters["zimg_ms"] = median(zimgMillis);
  }
};

void BM_ColourConversion1080pFloor(benchmark::State& state) {
  const auto picture = test_pictures::movingStripes(kWidth, kHeight, 3);
  VideoPixelBuffer out = VideoPixelBuffer::make(VideoPixelFormat::nv12, kWidth, kHeight);
  Floor floor;
  std::vector<double> millis;
  for (auto _ : state) millis.push_back(floor.convert(*picture, out));
  state.counters["floor_ms"] = median(millis);
  floor.report(state);
  state.counters["load_average"] = loadAverage();
}
BENCHMARK(BM_ColourConversion1080pFloor)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_ColourConversion1080p(benchmark::State& state) {
  const auto picture = test_pictures::movingStripes(kWidth, kHeight, 3);
  VideoPixelBuffer floorOut = VideoPixelBuffer::make(VideoPixelFormat::nv12, kWidth, kHeight);
  auto pool = VideoPixelBufferPool::make(VideoPixelFormat::nv12, kWidth, kHeight);
  PixelFormatConverter converter;
  Floor floor;
  std::vector<double> ours, floors;
  for (auto _ : state) {
    // Ours, as the screen source converts: into a buffer of the stream's pool.
    const auto start = Clock::now();
    auto out = pool->take();
    converter.bgraToNv12(picture->planes[0].data(), kWidth, kHeight, picture->strides[0], *out);
    ours.push_back(millisSince(start));
    floors.push_back(floor.convert(*picture, floorOut));
  }
  state.counters["ours_ms"] = median(ours);
  state.counters["floor_ms"] = median(floors);
  state.counters["ratio"] = median(ours) / median(floors);
  state.counters["load_average"] = loadAverage();
}
BENCHMARK(BM_ColourConversion1080p)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillane
