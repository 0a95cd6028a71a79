#include "phone/media/h264_sample_buffer_factory.h"

#include <cerrno>

#include "shared/media/h264_codec_error.h"

namespace quillane {

namespace {

constexpr int kNalSequenceParameterSet = 7;
constexpr int kNalPictureParameterSet = 8;
// libavutil's AVERROR_INVALIDDATA ("INDA" negated), kept here as the status of bad sets.
constexpr std::int32_t kInvalidData = -0x41444e49;

int nalType(const Bytes& set) { return set.empty() ? -1 : (set[0] & 0x1f); }

void appendSized(Bytes& out, const Bytes& set) {
  out.push_back(static_cast<std::uint8_t>(set.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(set.size() & 0xff));
  out.insert(out.end(), set.begin(), set.end());
}

}  // namespace

namespace H264SampleBufferFactory {

H264FormatDescription formatDescription(const std::vector<Bytes>& parameterSets) {
  if (parameterSets.size() < 2) {
    throw H264CodecError(H264CodecError::Case::missingParameterSets);
  }
  std::vector<const Bytes*> sequenceSets;
  std::vector<const Bytes*> pictureSets;
  for (const Bytes& set : parameterSets) {
    if (set.size() > 0xffff)
      throw H264CodecError(H264CodecError::Case::formatDescriptionFailed, kInvalidData);
    const int type = nalType(set);
    if (type == kNalSequenceParameterSet && set.size() >= 4) {
      sequenceSets.push_back(&set);
    } else if (type == kNalPictureParameterSet) {
      pictureSets.push_back(&set);
    } else {
      throw H264CodecError(H264CodecError::Case::formatDescriptionFailed, kInvalidData);
    }
  }
  if (sequenceSets.empty() || pictureSets.empty() || sequenceSets.size() > 31 ||
      pictureSets.size() > 255) {
    throw H264CodecError(H264CodecError::Case::formatDescriptionFailed, kInvalidData);
  }
  H264FormatDescription format;
  format.parameterSets = parameterSets;
  const Bytes& first = *sequenceSets.front();
  format.profile = first[1];
  format.level = first[3];
  Bytes& avcc = format.avcDecoderConfiguration;
  avcc = {1,
          first[1],
          first[2],
          first[3],
          0xff /* 4-byte lengths */,
          static_cast<std::uint8_t>(0xe0 | sequenceSets.size())};
  for (const Bytes* set : sequenceSets) appendSized(avcc, *set);
  avcc.push_back(static_cast<std::uint8_t>(pictureSets.size()));
  for (const Bytes* set : pictureSets) appendSized(avcc, *set);
  return format;
}

H264SampleBuffer sampleBuffer(const Bytes& avcc,
                              std::shared_ptr<const H264FormatDescription> format,
                              std::int64_t presentationMillis, bool displayImmediately) {
  if (avcc.empty() || !format) {
    throw H264CodecError(H264CodecError::Case::sampleBufferFailed, -EINVAL);
  }
  return H264SampleBuffer{.data = avcc,
                          .format = std::move(format),
                          .presentationTime = MediaTime{presentationMillis, 1000},
                          .displayImmediately = displayImmediately};
}

}  // namespace H264SampleBufferFactory

}  // namespace quillane
