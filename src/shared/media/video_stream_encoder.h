#pragma once
// What a live video stream needs of its encoder: submit a picture (optionally forcing a
// keyframe), follow and change the target bit rate, and shut it down. Finished frames come out
// in submission order through `onEncoded`, failures through `onError`; both are set before the
// first `encode`. After `invalidate` returns no frame is accepted.
#include <cstdint>
#include <functional>
#include <memory>

#include "shared/media/h264_encoded_frame.h"
#include "shared/media/video_pixel_buffer.h"

namespace quillane {

class VideoStreamEncoder {
 public:
  using EncodedCallback = std::function<void(H264EncodedFrame)>;
  using ErrorCallback = std::function<void(std::int32_t status)>;

  virtual ~VideoStreamEncoder() = default;

  virtual void encode(const VideoPixelBufferRef& picture, MediaTime presentationTime,
                      bool forceKeyframe) = 0;
  // Bits per second.
  virtual std::int64_t bitrate() const = 0;
  virtual void setBitrate(std::int64_t bitsPerSecond) = 0;
  virtual void invalidate() = 0;

  EncodedCallback onEncoded;
  ErrorCallback onError;
};

// Makes a running encoder: width, height, frames per second, bit rate, keyframe interval in
// seconds. Throws H264CodecError.
using VideoStreamEncoderFactory = std::function<std::shared_ptr<VideoStreamEncoder>(
    int width, int height, int fps, std::int64_t bitrate, double keyframeIntervalSeconds)>;

}  // namespace quillane
