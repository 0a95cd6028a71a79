// The phone's H.264 decoder beside FFmpeg's own command-line decoder on the same 1080p moving
// stream, and the encoder on its own. The decoders are compared fairly: both on one thread, both
// turning every picture into BGRA, and FFmpeg's start-up left out (it decodes the whole stream
// and its first 30 frames, and the difference of its CPU time is divided by the difference of
// frames); rounds alternate between the two and each figure is their median.
// Figures: CPU time per frame ("cpu_ms_per_frame", or "ours_cpu_ms_per_frame",
// "ffmpeg_cpu_ms_per_frame" and "ratio" = ours ÷ FFmpeg's), wall time per frame, load average.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cpu_seconds.h"
#include "phone/media/h264_stream_decoder.h"
#include "shared/media/h264_stream_encoder.h"
#include "shared/media/moving_stripes.h"
#include "shared/media/pixel_format_converter.h"
#include "thread_cpu.h"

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
      auto picture = std::make_shared<VideoPixelBuffer>(
          PixelFormatConverter().bgraToNv12(*test_pictures::movingStripes(kWidth, kHeight, tick)));
      encoder.encode(picture, MediaTime{tick, 30}, false);
    }
    return out;
  }();
  return frames;
}

// The first `frames` frames of the stream as an Annex B file for FFmpeg.
std::string annexBFile(std::size_t frames) {
  std::string file = (std::filesystem::temp_directory_path() / "quillane-bench-XXXXXX").string();
  const int fd = ::mkstemp(file.data());
  if (fd >= 0) ::close(fd);
  std::ofstream out(file, std::ios::binary);
  const char startCode[] = {0, 0, 0, 1};
  for (std::size_t index = 0; index < frames && index < stream().size(); ++index) {
    const auto& frame = stream()[index];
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
}

void reportPerFrame(benchmark::State& state, double cpuSeconds, double wallSeconds,
                    std::int64_t frames) {
  state.counters["cpu_ms_per_frame"] = cpuSeconds * 1000 / static_cast<double>(frames);
  state.counters["wall_ms_per_frame"] = wallSeconds * 1000 / static_cast<double>(frames);
}

// FFmpeg's CPU time for decoding `file` on one thread into BGRA; negative when it failed.
double ffmpegDecodeCpuSeconds(const std::string& file) {
  const std::string command =
      "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -c:v h264 -i " + file +
      " -filter_threads 1 -pix_fmt bgra -f null - 2>/dev/null";
  const double cpuStart = cpuSeconds(RUSAGE_CHILDREN);
  if (std::system(command.c_str()) != 0) return -1;
  return cpuSeconds(RUSAGE_CHILDREN) - cpuStart;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_H264DecoderBesideFfmpeg(benchmark::State& state) {
  if (::access("/usr/bin/ffmpeg", X_OK) != 0) {
    state.SkipWithError("ffmpeg is not installed");
    return;
  }
  const auto& frames = stream();
  constexpr std::size_t kShort = 30;
  const std::string whole = annexBFile(frames.size());
  const std::string start = annexBFile(kShort);
  std::vector<double> ours, theirs, oursWall;
  for (auto _ : state) {
    const double cpuStart = cpuSeconds(RUSAGE_SELF);
    const auto wallStart = std::chrono::steady_clock::now();
    H264StreamDecoder decoder;
    for (const auto& frame : frames) {
      auto picture = decoder.decode(frame.sample, frame.parameterSets, frame.presentationMillis);
      benchmark::DoNotOptimize(picture);
    }
    const double count = static_cast<double>(frames.size());
    oursWall.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count() * 1000 /
        count);
    ours.push_back((cpuSeconds(RUSAGE_SELF) - cpuStart) * 1000 / count);

    const double shortCpu = ffmpegDecodeCpuSeconds(start);
    const double longCpu = ffmpegDecodeCpuSeconds(whole);
    if (shortCpu < 0 || longCpu < 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    theirs.push_back((longCpu - shortCpu) * 1000 / static_cast<double>(frames.size() - kShort));
  }
  std::filesystem::remove(whole);
  std::filesystem::remove(start);
  state.counters["ours_cpu_ms_per_frame"] = median(ours);
  state.counters["ours_wall_ms_per_frame"] = median(oursWall);
  state.counters["ffmpeg_cpu_ms_per_frame"] = median(theirs);
  state.counters["ratio"] = median(ours) / median(theirs);
  state.counters["load_average"] = loadAverage();
}
BENCHMARK(BM_H264DecoderBesideFfmpeg)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Encoder1080p(benchmark::State& state) {
  std::vector<VideoPixelBufferRef> pictures;
  for (int tick = 0; tick < 30; ++tick) {
    pictures.push_back(std::make_shared<VideoPixelBuffer>(
        PixelFormatConverter().bgraToNv12(*test_pictures::movingStripes(kWidth, kHeight, tick))));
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
