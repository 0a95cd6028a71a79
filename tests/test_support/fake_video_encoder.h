#pragma once
// An encoder the test drives: it records every submission and bit-rate change and, when
// `sampleBytes` is set, answers each submission at once with a frame of that many bytes (a
// keyframe with two parameter sets when forced).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "shared/media/video_stream_encoder.h"

namespace quillane {

class FakeVideoEncoder : public VideoStreamEncoder {
 public:
  struct Submission {
    MediaTime time;
    bool forceKeyframe = false;
  };

  FakeVideoEncoder(int width, int height, std::int64_t bitrate)
      : width_(width), height_(height), bitrate_(bitrate) {}

  void encode(const VideoPixelBufferRef&, MediaTime time, bool forceKeyframe) override {
    std::optional<std::size_t> bytes;
    {
      std::lock_guard guard(lock_);
      if (invalidated_) return;
      submissions_.push_back({time, forceKeyframe});
      bytes = sampleBytes;
    }
    if (bytes) emit(*bytes, forceKeyframe, time.millis().value_or(0));
  }
  std::int64_t bitrate() const override {
    std::lock_guard guard(lock_);
    return bitrate_;
  }
  void setBitrate(std::int64_t value) override {
    std::lock_guard guard(lock_);
    bitrate_ = value;
    bitrateChanges_.push_back(value);
  }
  void invalidate() override {
    std::lock_guard guard(lock_);
    ++invalidations_;
    invalidated_ = true;
  }

  // Hands the stream one encoded frame of `bytes` bytes.
  void emit(std::size_t bytes, bool keyframe = false, std::int64_t millis = 0) {
    H264EncodedFrame frame;
    frame.sample.assign(bytes, 0x42);
    frame.isKeyframe = keyframe;
    if (keyframe) frame.parameterSets = std::vector<Bytes>{Bytes{0x67, 1}, Bytes{0x68, 2}};
    frame.presentationMillis = millis;
    frame.width = width_;
    frame.height = height_;
    if (onEncoded) onEncoded(std::move(frame));
  }

  std::vector<Submission> submissions() const {
    std::lock_guard guard(lock_);
    return submissions_;
  }
  std::vector<std::int64_t> bitrateChanges() const {
    std::lock_guard guard(lock_);
    return bitrateChanges_;
  }
  int invalidations() const {
    std::lock_guard guard(lock_);
    return invalidations_;
  }

  std::optional<std::size_t> sampleBytes;  // set before frames are captured

 private:
  const int width_;
  const int height_;
  mutable std::mutex lock_;
  std::int64_t bitrate_;
  bool invalidated_ = false;
  int invalidations_ = 0;
  std::vector<Submission> submissions_;
  std::vector<std::int64_t> bitrateChanges_;
};

// A factory that keeps the encoders it made, for the test to drive.
struct FakeVideoEncoderFactory {
  std::optional<std::size_t> sampleBytes;
  std::shared_ptr<FakeVideoEncoder> last;

  VideoStreamEncoderFactory factory() {
    return [this](int width, int height, int, std::int64_t bitrate,
                  double) -> std::shared_ptr<VideoStreamEncoder> {
      auto encoder = std::make_shared<FakeVideoEncoder>(width, height, bitrate);
      encoder->sampleBytes = sampleBytes;
      last = encoder;
      return encoder;
    };
  }
};

}  // namespace quillane
