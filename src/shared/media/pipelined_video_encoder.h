#pragma once
// An encoder that runs another one on a thread of its own, made once and kept until it is
// invalidated, so that the thread that hands in pictures (a capture loop) grabs and converts
// the next picture while the last one is encoded and sent. At most one picture waits: a newer
// one takes its place (keeping its keyframe wish), so a slow encoder skips pictures instead of
// falling behind. Finished frames and failures come out on the encoding thread.
//
//   auto encoder = PipelinedVideoEncoder::over(H264StreamEncoder::factory())(w, h, fps, rate, 10);
//
// Thread-safe. `invalidate` may be called from any thread, the encoding one included (from
// inside `onEncoded`); it waits for the picture being encoded unless called from there.
#include <memory>

#include "shared/media/video_stream_encoder.h"

namespace quillane {

class PipelinedVideoEncoder : public VideoStreamEncoder {
 public:
  explicit PipelinedVideoEncoder(std::shared_ptr<VideoStreamEncoder> inner);
  ~PipelinedVideoEncoder() override;

  // `onEncoded` and `onError` are taken as they are at the first call.
  void encode(const VideoPixelBufferRef& picture, MediaTime presentationTime,
              bool forceKeyframe) override;
  std::int64_t bitrate() const override;
  void setBitrate(std::int64_t bitsPerSecond) override;
  void invalidate() override;

  // A factory whose encoders are those of `inner`, each on a thread of its own.
  static VideoStreamEncoderFactory over(VideoStreamEncoderFactory inner);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillane
