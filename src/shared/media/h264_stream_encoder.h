#pragma once
// The H.264 encoder of live streams over libx264, tuned for latency: no frame reordering and no
// look-ahead (each picture comes out of the `encode` call that submitted it), High profile,
// full-range BT.709, an average bit rate with a one-second cap of 1.5 times it, keyframes on
// request and at least every `keyframeIntervalSeconds` of presentation time (pictures arrive
// only when the screen changes, so the interval is kept in seconds, not frames). Samples are
// AVCC; the parameter sets come from the encoder's headers and travel with keyframes only.
//
// Thread-safe: `encode` may run on a capture thread while `setBitrate`, `bitrate` and
// `invalidate` come from others. `onEncoded` and `onError` run on the thread that called
// `encode`, before it returns, and may call `setBitrate` and `invalidate`.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/media/pixel_format_converter.h"
#include "shared/media/video_stream_encoder.h"

namespace quillane {

class H264StreamEncoder : public VideoStreamEncoder {
 public:
  // x264's preset: the fastest that still gives the High profile (CABAC, 8×8 transforms).
  static constexpr const char* kPreset = "superfast";

  // The sides of the pictures it takes: even (4:2:0 halves both), 2 to kMaxSide pixels.
  static constexpr int kMaxSide = 16384;

  // Throws H264CodecError::encoderCreateFailed: for a size it does not take with words that say
  // why (sizeRefusal), else with status -1 when x264 refuses the settings.
  H264StreamEncoder(int width, int height, int fps, std::int64_t bitrate,
                    double keyframeIntervalSeconds);

  // Why pictures of `width` × `height` pixels cannot be encoded, in words; none when they can.
  static std::optional<std::string> sizeRefusal(int width, int height);
  ~H264StreamEncoder() override;

  int width() const { return width_; }
  int height() const { return height_; }

  // Takes nv12 pictures of the encoder's size as they are; bgra pictures are converted first.
  // A picture of another size is reported through `onError`.
  void encode(const VideoPixelBufferRef& picture, MediaTime presentationTime,
              bool forceKeyframe) override;
  std::int64_t bitrate() const override;
  void setBitrate(std::int64_t bitsPerSecond) override;
  // Closes the encoder once; later calls and later `encode`s do nothing.
  void invalidate() override;

  // The sequence and picture parameter sets that keyframes carry.
  const std::vector<Bytes>& parameterSets() const { return parameterSets_; }

  static VideoStreamEncoderFactory factory();

 private:
  struct Impl;

  const int width_;
  const int height_;
  const double keyframeIntervalSeconds_;

  // Serialises whole submissions, so frames are delivered in order.
  std::mutex submitLock_;
  // Guards the x264 handle, the settings, `invalidated_` and the keyframe clock.
  mutable std::mutex lock_;
  Impl* impl_ = nullptr;
  std::int64_t bitrate_;
  bool invalidated_ = false;
  std::optional<double> lastKeyframeSeconds_;
  std::vector<Bytes> parameterSets_;
  PixelFormatConverter converter_;  // used under submitLock_
};

}  // namespace quillane
