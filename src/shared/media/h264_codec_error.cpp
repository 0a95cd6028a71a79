#include "shared/media/h264_codec_error.h"

namespace quillane {

namespace {

// The case's words without the status.
std::string describe(H264CodecError::Case value) {
  std::string text;
  switch (value) {
    case H264CodecError::Case::encoderCreateFailed:
      text = "H.264 encoder could not start";
      break;
    case H264CodecError::Case::formatDescriptionFailed:
      text = "Bad H.264 parameter sets";
      break;
    case H264CodecError::Case::sampleBufferFailed:
      text = "Could not wrap H.264 frame";
      break;
    case H264CodecError::Case::decoderCreateFailed:
      text = "H.264 decoder could not start";
      break;
    case H264CodecError::Case::decodeFailed:
      text = "H.264 frame did not decode";
      break;
    case H264CodecError::Case::missingParameterSets:
      text = "H.264 stream has no SPS/PPS yet (waiting for a keyframe)";
      break;
  }
  return text;
}

}  // namespace

H264CodecError::H264CodecError(Case value, std::int32_t status)
    : case_(value),
      status_(value == Case::missingParameterSets ? 0 : status),
      description_(value == Case::missingParameterSets
                       ? describe(value)
                       : describe(value) + " (" + std::to_string(status) + ")") {}

H264CodecError::H264CodecError(Case value, std::int32_t status, const std::string& reason)
    : case_(value),
      status_(value == Case::missingParameterSets ? 0 : status),
      description_(describe(value) + ": " + reason) {}

}  // namespace quillane
