#pragma once
// An H.264 encoder for the codec tests whose frames and errors are collected as they come out
// of each `encode` call; pictures are the known colours of `video_test_pictures.h`.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "shared/media/h264_stream_encoder.h"
#include "shared/media/video_test_pictures.h"

namespace quillane::test_pictures {

constexpr int kWidth = 640;
constexpr int kHeight = 360;

struct RecordingEncoder {
  explicit RecordingEncoder(int width = kWidth, int height = kHeight, double interval = 10)
      : encoder(width, height, 30, 2'000'000, interval) {
    encoder.onEncoded = [this](H264EncodedFrame frame) { frames.push_back(std::move(frame)); };
    encoder.onError = [this](std::int32_t status) { errors.push_back(status); };
  }
  // Encodes one picture and returns how many frames that call produced.
  std::size_t encode(int tick, MediaTime time, bool force = false, int width = kWidth,
                     int height = kHeight) {
    const std::size_t before = frames.size();
    encoder.encode(redBlueWithBar(width, height, tick), time, force);
    return frames.size() - before;
  }

  H264StreamEncoder encoder;
  std::vector<H264EncodedFrame> frames;
  std::vector<std::int32_t> errors;
};

}  // namespace quillane::test_pictures
