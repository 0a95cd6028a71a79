#pragma once
// The phone's H.264 decoder over libavcodec: one AVCC sample at a time in, one BGRA picture
// out. Parameter sets that come with keyframes (re)open the decoder when they differ from the
// held ones; samples before the first keyframe are refused. No locks, no threads of its own:
// it decodes on its caller's thread, one call at a time. A picture the caller has let go of is
// written again for the next sample instead of allocating a new one.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "phone/media/h264_sample_buffer_factory.h"
#include "shared/media/pixel_format_converter.h"
#include "shared/media/video_pixel_buffer.h"

namespace quillane {

class H264StreamDecoder {
 public:
  H264StreamDecoder();
  ~H264StreamDecoder();
  H264StreamDecoder(const H264StreamDecoder&) = delete;
  H264StreamDecoder& operator=(const H264StreamDecoder&) = delete;

  bool hasFormat() const { return format_ != nullptr; }
  // How many times a decoder was opened (a new one for every new format).
  int sessionsOpened() const { return sessionsOpened_; }

  // The decoded picture in BGRA, or none when the decoder produced none for this sample.
  // Throws H264CodecError (missingParameterSets, formatDescriptionFailed, decoderCreateFailed,
  // sampleBufferFailed, decodeFailed).
  VideoPixelBufferRef decode(const Bytes& sample,
                             const std::optional<std::vector<Bytes>>& parameterSets,
                             std::int64_t presentationMillis);

 private:
  struct Session;

  void openSession();

  std::shared_ptr<const H264FormatDescription> format_;
  std::unique_ptr<Session> session_;
  int sessionsOpened_ = 0;
  PixelFormatConverter converter_;
  // The last picture returned; written again once the caller holds it no more.
  std::shared_ptr<VideoPixelBuffer> lastPicture_;
};

}  // namespace quillane
