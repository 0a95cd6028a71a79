#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "shared/media/h264_codec_error.h"
#include "shared/media/recording_h264_encoder.h"

namespace quillane {
namespace {

using test_pictures::kHeight;
using test_pictures::kWidth;
using test_pictures::RecordingEncoder;

TEST(H264VideoCodec, KeyframeIntervalCountsPresentationSeconds) {
  RecordingEncoder recording(kWidth, kHeight, 10);
  // A still screen: pictures arrive seconds apart.
  for (auto [tick, seconds] :
       std::vector<std::pair<int, int>>{{0, 0}, {1, 4}, {2, 9}, {3, 10}, {4, 12}, {5, 20}}) {
    ASSERT_EQ(recording.encode(tick, MediaTime{seconds, 1}), 1u);
  }
  std::vector<bool> keyframes;
  for (const auto& frame : recording.frames) keyframes.push_back(frame.isKeyframe);
  EXPECT_EQ(keyframes, (std::vector<bool>{true, false, false, true, false, true}));
}

TEST(H264VideoCodec, BitrateChangesOnTheRunningEncoderAndInvalidateStopsEverything) {
  RecordingEncoder recording;
  ASSERT_EQ(recording.encode(0, MediaTime{0, 30}), 1u);
  recording.encoder.setBitrate(300'000);
  EXPECT_EQ(recording.encoder.bitrate(), 300'000);
  ASSERT_EQ(recording.encode(1, MediaTime{1, 30}), 1u);
  recording.encoder.invalidate();
  recording.encoder.invalidate();
  EXPECT_EQ(recording.encode(2, MediaTime{2, 30}, true), 0u);
  EXPECT_TRUE(recording.errors.empty());
}

TEST(H264VideoCodec, PicturesOfAnotherSizeAreReportedNotEncoded) {
  RecordingEncoder recording;
  EXPECT_EQ(recording.encode(0, MediaTime{0, 30}, false, 320, 180), 0u);
  EXPECT_EQ(recording.errors.size(), 1u);
}

// A picture x264 cannot take was refused as "could not start (-1)"; the words now say why.
TEST(H264VideoCodec, APictureTheEncoderCannotTakeIsRefusedInWords) {
  struct Case {
    int width, height;
    const char* text;  // null: taken
  } cases[] = {
      {320, 345600,
       "H.264 encoder could not start: a picture of 320×345600 pixels is larger than H.264 "
       "takes (16384 pixels a side at most)"},
      {16386, 2,
       "H.264 encoder could not start: a picture of 16386×2 pixels is larger than H.264 takes "
       "(16384 pixels a side at most)"},
      {1, 1,
       "H.264 encoder could not start: a picture of 1×1 pixels is too small (2 pixels a side "
       "at least)"},
      {0, 1080,
       "H.264 encoder could not start: a picture of 0×1080 pixels is too small (2 "
       "pixels a side at least)"},
      {1920, 1,
       "H.264 encoder could not start: a picture of 1920×1 pixels is too small (2 "
       "pixels a side at least)"},
      {321, 180,
       "H.264 encoder could not start: a picture of 321×180 pixels has an odd side "
       "(4:2:0 pictures need an even width and height)"},
      {2, 2, nullptr},
      {1920, 2, nullptr},
      {320, 16384, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    try {
      RecordingEncoder recording(c.width, c.height);
      EXPECT_EQ(c.text, nullptr) << "taken";
      // What it takes, it encodes.
      EXPECT_EQ(recording.encode(0, MediaTime{0, 30}, false, c.width, c.height), 1u);
    } catch (const H264CodecError& error) {
      ASSERT_NE(c.text, nullptr) << error.what();
      EXPECT_STREQ(error.what(), c.text);
      EXPECT_EQ(error, H264CodecError(H264CodecError::Case::encoderCreateFailed, -1));
    }
  }
}

TEST(H264VideoCodec, PresentationMillisRoundHalvesAwayAndInvalidTimesGiveZero) {
  struct Case {
    MediaTime time;
    std::int64_t millis;
  } cases[] = {{MediaTime{5, 2000}, 3},
               {MediaTime::invalid(), 0},
               {MediaTime{1, 3}, 333},
               {MediaTime{-5, 2000}, -3}};
  for (const auto& entry : cases) {
    RecordingEncoder recording;
    ASSERT_EQ(recording.encode(0, entry.time), 1u);
    EXPECT_EQ(recording.frames[0].presentationMillis, entry.millis);
  }
}

TEST(H264VideoCodec, ErrorTexts) {
  using Case = H264CodecError::Case;
  const std::pair<H264CodecError, const char*> cases[] = {
      {H264CodecError(Case::encoderCreateFailed, -12902), "H.264 encoder could not start (-12902)"},
      {H264CodecError(Case::formatDescriptionFailed, 7), "Bad H.264 parameter sets (7)"},
      {H264CodecError(Case::sampleBufferFailed, -1), "Could not wrap H.264 frame (-1)"},
      {H264CodecError(Case::decoderCreateFailed, 0), "H.264 decoder could not start (0)"},
      {H264CodecError(Case::decodeFailed, -8969), "H.264 frame did not decode (-8969)"},
      {H264CodecError(Case::missingParameterSets),
       "H.264 stream has no SPS/PPS yet (waiting for a keyframe)"},
  };
  for (const auto& [error, text] : cases) EXPECT_STREQ(error.what(), text);
  EXPECT_EQ(H264CodecError(Case::decodeFailed, 1), H264CodecError(Case::decodeFailed, 1));
  EXPECT_FALSE(H264CodecError(Case::decodeFailed, 1) == H264CodecError(Case::decodeFailed, 2));
}

}  // namespace
}  // namespace quillane
