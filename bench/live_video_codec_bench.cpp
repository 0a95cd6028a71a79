// The phone's H.264 decoder beside FFmpeg's own command-line decoder on the same 1080p stream,
// and the encoder on its own. Each reports CPU time per frame (the counter "cpu_ms_per_frame")
// and wall time per frame ("wall_ms_per_frame").
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cpu_seconds.h"
#include "shared/media/h264_stream_decoder.h"
#include "shared/media/h264_stream_encoder.h"
#include "shared/media/video_test_pictures.h"

namespace quillane {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 90;

// Three seconds of a moving 1080p picture at 30 frames a second and 4 Mbit/s, as the stream
// sends it, made once.
const std::vector<H264EncodedFrame>& stream() {
  static const std::vector<H264EncodedFrame> frames = [] {
    std::vector<H264EncodedFrame> out;
    H264StreamEncoder encoder(kWidth, kHeight, 30, 4'000'000, 10);
    encoder.onEncoded = [&](H264EncodedFrame frame) { out.push_back(std::move(frame)); };
    for (int tick = 0; tick < kFrames; ++tick) {
      auto picture = std::make_shared<VideoPixelBuffer>(PixelFormatConverter().bgraToNv12(
          *test_pictures::redBlueWithBar(kWidth, kHeight, tick * 5)));
      encoder.encode(picture, MediaTime{tick, 30}, false);
    }
    return out;
  }();
  return frames;
}

// The same stream as an Annex B file for FFmpeg.
std::string annexBFile() {
  static const std::string path = [] {
    std::string file = (std::filesystem::temp_directory_path() / "quillane-bench-XXXXXX").string();
    const int fd = ::mkstemp(file.data());
    if (fd >= 0) ::close(fd);
    std::ofstream out(file, std::ios::binary);
    const char startCode[] = {0, 0, 0, 1};
    for (const auto& frame : stream()) {
      if (frame.parameterSets) {
        for (const auto& set : *frame.parameterSets) {
          out.write(startCode, 4);
          out.write(reinterpret_cast<const char*>(set.data()),
                    static_cast<std::streamsize>(set.size()));
        }
      }
      std::size_t offset = 0;
      while (offset + 4 <= frame.sample.size()) {
        const std::size_t length = (std::size_t{frame.sample[offset]} << 24) |
                                   (frame.sample[offset + 1] << 16) |
                                   (frame.sample[offset + 2] << 8) | frame.sample[offset + 3];
        out.write(startCode, 4);
        out.write(reinterpret_cast<const char*>(frame.sample.data() + offset + 4),
                  static_cast<std::streamsize>(length));
        offset += 4 + length;
      }
    }
    return file;
  }();
  return path;
}

void reportPerFrame(benchmark::State& state, double cpuSeconds, double wallSeconds,
                    std::int64_t frames) {
  state.counters["cpu_ms_per_frame"] = cpuSeconds * 1000 / static_cast<double>(frames);
  state.counters["wall_ms_per_frame"] = wallSeconds * 1000 / static_cast<double>(frames);
}

void BM_PhoneDecoder1080p(benchmark::State& state) {
  const auto& frames = stream();
  double cpu = 0, wall = 0;
  std::int64_t decoded = 0;
  for (auto _ : state) {
    const double cpuStart = cpuSeconds(RUSAGE_SELF);
    const auto wallStart = std::chrono::steady_clock::now();
    H264StreamDecoder decoder;
    for (const auto& frame : frames) {
      auto picture = decoder.decode(frame.sample, frame.parameterSets, frame.presentationMillis);
      benchmark::DoNotOptimize(picture);
      ++decoded;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    cpu += cpuSeconds(RUSAGE_SELF) - cpuStart;
  }
  reportPerFrame(state, cpu, wall, decoded);
}
BENCHMARK(BM_PhoneDecoder1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FfmpegDecoder1080p(benchmark::State& state) {
  if (::access("/usr/bin/ffmpeg", X_OK) != 0) {
    state.SkipWithError("ffmpeg is not installed");
    return;
  }
  const std::string command =
      "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -c:v h264 -i " + annexBFile() +
      " -f null - 2>/dev/null";
  double cpu = 0, wall = 0;
  std::int64_t decoded = 0;
  for (auto _ : state) {
    const double cpuStart = cpuSeconds(RUSAGE_CHILDREN);
    const auto wallStart = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    cpu += cpuSeconds(RUSAGE_CHILDREN) - cpuStart;
    decoded += static_cast<std::int64_t>(stream().size());
  }
  reportPerFrame(state, cpu, wall, decoded);
}
BENCHMARK(BM_FfmpegDecoder1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Encoder1080p(benchmark::State& state) {
  std::vector<VideoPixelBufferRef> pictures;
  for (int tick = 0; tick < 30; ++tick) {
    pictures.push_back(std::make_shared<VideoPixelBuffer>(PixelFormatConverter().bgraToNv12(
        *test_pictures::redBlueWithBar(kWidth, kHeight, tick * 5))));
  }
  double cpu = 0, wall = 0;
  std::int64_t encoded = 0;
  for (auto _ : state) {
    H264StreamEncoder encoder(kWidth, kHeight, 30, 4'000'000, 10);
    encoder.onEncoded = [&](H264EncodedFrame frame) { benchmark::DoNotOptimize(frame); };
    const double cpuStart = cpuSeconds(RUSAGE_SELF);
    const auto wallStart = std::chrono::steady_clock::now();
    for (int tick = 0; tick < 30; ++tick)
      encoder.encode(pictures[tick], MediaTime{tick, 30}, false);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    cpu += cpuSeconds(RUSAGE_SELF) - cpuStart;
    encoded += 30;
  }
  reportPerFrame(state, cpu, wall, encoded);
}
BENCHMARK(BM_Encoder1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillane
