#include "phone/media/h264_stream_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "phone/media/h264_sample_buffer_factory.h"
#include "shared/media/h264_codec_error.h"
#include "shared/media/recording_h264_encoder.h"

namespace quillane {
namespace {

using test_pictures::kHeight;
using test_pictures::kWidth;
using test_pictures::near;
using test_pictures::RecordingEncoder;

// The NAL units of an AVCC sample; fails the test when the lengths do not add up exactly.
std::vector<int> nalTypes(const Bytes& sample) {
  std::vector<int> types;
  std::size_t offset = 0;
  while (offset + 4 <= sample.size()) {
    const std::size_t length = (std::size_t{sample[offset]} << 24) | (sample[offset + 1] << 16) |
                               (sample[offset + 2] << 8) | sample[offset + 3];
    offset += 4;
    EXPECT_GT(length, 0u);
    EXPECT_LE(offset + length, sample.size());
    if (length == 0 || offset + length > sample.size()) return types;
    types.push_back(sample[offset] & 0x1f);
    offset += length;
  }
  EXPECT_EQ(offset, sample.size());
  return types;
}

TEST(H264VideoCodec, RoundTripKeepsSizeColoursTimesAndSendsParameterSetsOnlyOnKeyframes) {
  RecordingEncoder recording;
  H264StreamDecoder decoder;
  for (int tick = 0; tick < 12; ++tick) {
    // No reordering and no look-ahead: each picture comes out of its own call.
    ASSERT_EQ(recording.encode(tick, MediaTime{tick, 30}, tick == 7), 1u) << tick;
  }
  ASSERT_TRUE(recording.errors.empty());
  for (std::size_t i = 0; i < recording.frames.size(); ++i) {
    const H264EncodedFrame& frame = recording.frames[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(frame.width, kWidth);
    EXPECT_EQ(frame.height, kHeight);
    EXPECT_EQ(frame.presentationMillis, static_cast<std::int64_t>(std::lround(i * 1000.0 / 30)));
    const bool keyframe = i == 0 || i == 7;
    EXPECT_EQ(frame.isKeyframe, keyframe);
    const std::vector<int> types = nalTypes(frame.sample);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), keyframe ? 5 : 1);  // IDR slice or plain slice; never SPS/PPS/AUD
    if (keyframe) {
      ASSERT_TRUE(frame.parameterSets);
      ASSERT_EQ(frame.parameterSets->size(), 2u);
      EXPECT_EQ((*frame.parameterSets)[0][0] & 0x1f, 7);
      EXPECT_EQ((*frame.parameterSets)[1][0] & 0x1f, 8);
      EXPECT_EQ((*frame.parameterSets)[0][1], 100) << "High profile";
    } else {
      EXPECT_FALSE(frame.parameterSets);
    }
    auto picture = decoder.decode(frame.sample, frame.parameterSets, frame.presentationMillis);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, kWidth);
    EXPECT_EQ(picture->height, kHeight);
    EXPECT_EQ(picture->format, VideoPixelFormat::bgra);
    // Far from the bar: red on the left, blue on the right; the bar white where it was drawn.
    const int barTop = (static_cast<int>(i) * 7) % (kHeight - 20);
    const int quiet = barTop > kHeight / 2 ? 20 : kHeight - 20;
    EXPECT_TRUE(near(picture->bgraAt(kWidth / 4, quiet), 25, 25, 230));
    EXPECT_TRUE(near(picture->bgraAt(3 * kWidth / 4, quiet), 230, 50, 25));
    EXPECT_TRUE(near(picture->bgraAt(kWidth / 4, barTop + 6), 255, 255, 255));
  }
  EXPECT_EQ(decoder.sessionsOpened(), 1) << "the same parameter sets keep the decoder";
}

TEST(H264VideoCodec, DecoderRefusesFramesWithoutParameterSetsAndReopensOnNewOnes) {
  RecordingEncoder small(320, 180);
  ASSERT_EQ(small.encode(0, MediaTime{0, 30}, false, 320, 180), 1u);
  ASSERT_EQ(small.encode(1, MediaTime{1, 30}, false, 320, 180), 1u);
  RecordingEncoder large;
  ASSERT_EQ(large.encode(0, MediaTime{0, 30}), 1u);

  H264StreamDecoder decoder;
  // A non-keyframe first: refused, and the decoder still has no format.
  try {
    decoder.decode(small.frames[1].sample, std::nullopt, 33);
    FAIL() << "decoded without parameter sets";
  } catch (const H264CodecError& error) {
    EXPECT_EQ(error.errorCase(), H264CodecError::Case::missingParameterSets);
    EXPECT_STREQ(error.what(), "H.264 stream has no SPS/PPS yet (waiting for a keyframe)");
  }
  EXPECT_FALSE(decoder.hasFormat());

  ASSERT_TRUE(decoder.decode(small.frames[0].sample, small.frames[0].parameterSets, 0));
  // One set alone is refused even while a format is held; the held one stays usable, and an
  // empty list counts as none.
  const Bytes sequenceSetOnly = (*small.frames[0].parameterSets)[0];
  EXPECT_THROW(decoder.decode(small.frames[1].sample, std::vector<Bytes>{sequenceSetOnly}, 33),
               H264CodecError);
  EXPECT_TRUE(decoder.hasFormat());
  auto next = decoder.decode(small.frames[1].sample, std::vector<Bytes>{}, 33);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->width, 320);
  EXPECT_EQ(decoder.sessionsOpened(), 1);

  // The computer's size changed: new parameter sets open a new decoder at once.
  auto larger = decoder.decode(large.frames[0].sample, large.frames[0].parameterSets, 0);
  ASSERT_TRUE(larger);
  EXPECT_EQ(larger->width, kWidth);
  EXPECT_EQ(larger->height, kHeight);
  EXPECT_EQ(decoder.sessionsOpened(), 2);
}

TEST(H264VideoCodec, BadParameterSetsAndSamplesAreCodecErrors) {
  RecordingEncoder recording;
  ASSERT_EQ(recording.encode(0, MediaTime{0, 30}), 1u);
  const auto& sets = *recording.frames[0].parameterSets;
  struct Case {
    std::vector<Bytes> sets;
    H264CodecError::Case expected;
  } cases[] = {
      {{}, H264CodecError::Case::missingParameterSets},
      {{sets[0]}, H264CodecError::Case::missingParameterSets},
      {{sets[0], sets[0]}, H264CodecError::Case::formatDescriptionFailed},
      {{Bytes{0x65, 1, 2}, sets[1]}, H264CodecError::Case::formatDescriptionFailed},
      {{Bytes{}, sets[1]}, H264CodecError::Case::formatDescriptionFailed},
  };
  for (const auto& entry : cases) {
    try {
      H264SampleBufferFactory::formatDescription(entry.sets);
      ADD_FAILURE() << "accepted " << entry.sets.size() << " sets";
    } catch (const H264CodecError& error) {
      EXPECT_EQ(error.errorCase(), entry.expected);
    }
  }

  H264StreamDecoder decoder;
  EXPECT_THROW(decoder.decode(Bytes{}, sets, 0), H264CodecError);
  // A length prefix that runs past the end of the sample.
  Bytes broken = recording.frames[0].sample;
  broken.resize(40);
  try {
    auto picture = decoder.decode(broken, sets, 0);
    if (picture) {
      EXPECT_EQ(picture->width, kWidth);
    }
  } catch (const H264CodecError& error) {
    EXPECT_EQ(error.errorCase(), H264CodecError::Case::decodeFailed);
  }
  // The decoder goes on with the next good keyframe.
  EXPECT_TRUE(decoder.decode(recording.frames[0].sample, sets, 0));
}

TEST(H264VideoCodec, SampleBuffersCarryMillisecondTimesAndTheDisplayFlag) {
  RecordingEncoder recording;
  ASSERT_EQ(recording.encode(0, MediaTime{0, 30}), 1u);
  auto format = std::make_shared<const H264FormatDescription>(
      H264SampleBufferFactory::formatDescription(*recording.frames[0].parameterSets));
  EXPECT_EQ(format->profile, 100);
  const H264SampleBuffer shown =
      H264SampleBufferFactory::sampleBuffer(recording.frames[0].sample, format, 1500, true);
  EXPECT_EQ(shown.presentationTime, (MediaTime{1500, 1000}));
  EXPECT_TRUE(shown.displayImmediately);
  EXPECT_FALSE(H264SampleBufferFactory::sampleBuffer(recording.frames[0].sample, format, 0, false)
                   .displayImmediately);
  EXPECT_THROW(H264SampleBufferFactory::sampleBuffer(Bytes{}, format, 0, false), H264CodecError);
}

}  // namespace
}  // namespace quillane
