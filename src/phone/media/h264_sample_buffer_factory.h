#pragma once
// Wraps what the phone receives into what its decoder (or a display layer) takes: parameter
// sets into a format description, an AVCC sample into a timed sample buffer.
#include <cstdint>
#include <memory>
#include <vector>

#include "shared/media/video_pixel_buffer.h"
#include "shared/text/bytes.h"

namespace quillane {

// The stream format given by a set of parameter sets: the sets themselves and the avcC record
// (4-byte NAL lengths) that the decoder is opened with. Equal when the sets are equal.
struct H264FormatDescription {
  std::vector<Bytes> parameterSets;
  Bytes avcDecoderConfiguration;
  int profile = 0;  // profile_idc of the sequence parameter set
  int level = 0;    // level_idc

  bool operator==(const H264FormatDescription& other) const {
    return parameterSets == other.parameterSets;
  }
};

// One sample ready for decoding or display.
struct H264SampleBuffer {
  Bytes data;  // AVCC bytes, not inspected
  std::shared_ptr<const H264FormatDescription> format;
  MediaTime presentationTime;  // milliseconds at a time scale of 1000
  bool displayImmediately = false;
};

namespace H264SampleBufferFactory {

// Throws missingParameterSets for fewer than 2 sets, formatDescriptionFailed when there is no
// usable sequence or picture parameter set among them.
H264FormatDescription formatDescription(const std::vector<Bytes>& parameterSets);
// Throws sampleBufferFailed for an empty sample.
H264SampleBuffer sampleBuffer(const Bytes& avcc,
                              std::shared_ptr<const H264FormatDescription> format,
                              std::int64_t presentationMillis, bool displayImmediately);

}  // namespace H264SampleBufferFactory

}  // namespace quillane
