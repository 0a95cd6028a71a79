// A live screen stream over a real X display: the screen source, the H.264 encoder on its own
// thread and the stream's flow control, with the phone's decoder reading what was pushed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/video/live_desktop_stream.h"
#include "core/video/screen_video_source.h"
#include "phone/media/h264_stream_decoder.h"
#include "platform/input_injector.h"
#include "shared/media/h264_stream_encoder.h"
#include "shared/media/pipelined_video_encoder.h"
#include "test_support/eventually.h"
#include "test_support/xvfb_display.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

class LiveScreenStreamOnX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(display.ready()) << display.whyNotReady();
    // Four still quadrants: red top left, green top right, blue bottom left, white bottom right.
    recorder = display.startRecorder();
    ASSERT_TRUE(recorder);
    input = makeInputInjector(display.name());
    ASSERT_TRUE(input->available());
  }
  void TearDown() override {
    if (stream) stream->close("test over");
  }

  void startStream() {
    stream = std::make_shared<LiveDesktopStream>(
        "x11", makeScreenVideoSource(display.name()), DesktopStreamQualityPreset::balancedWifi,
        std::nullopt, 1920, LiveVideoSourceKind::screen,
        LiveDesktopStream::Environment{
            .encoderFactory = PipelinedVideoEncoder::over(H264StreamEncoder::factory())});
    stream->push = [this](const DesktopStreamFrame& frame, PushPacing) {
      std::lock_guard guard(lock);
      if (frame.frameSequence) frames.push_back(frame);
      return LivePushResult::sent;
    };
    const DesktopVideoGeometry geometry = stream->start();
    ASSERT_EQ(geometry.pixelWidth, 1920);
    ASSERT_EQ(geometry.pixelHeight, 1080);
  }

  // Decodes the frames pushed so far, in order as the phone does, acknowledging each, until one
  // satisfies `wanted`; waits for more while none does.
  template <class Wanted>
  std::optional<std::pair<DesktopStreamFrame, VideoPixelBuffer>> pictureWhere(Wanted wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<DesktopStreamFrame> frame;
      {
        std::lock_guard guard(lock);
        if (frames.size() > decoded) frame = frames[decoded++];
      }
      if (!frame) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      stream->phoneAcknowledged(*frame->frameSequence);
      auto picture = decoder.decode(*frame->sample(), frame->parameterSets(),
                                    frame->presentationMillis.value_or(0));
      if (picture && wanted(*frame, *picture)) return std::pair{*frame, std::move(*picture)};
    }
    return std::nullopt;
  }

  // How many pixels of the square of `side` around (x, y) are far from red.
  static int notRedAround(const VideoPixelBuffer& picture, int x, int y, int side) {
    int count = 0;
    for (int dy = -side / 2; dy < side / 2; ++dy) {
      for (int dx = -side / 2; dx < side / 2; ++dx) {
        const auto colour = picture.bgraAt(x + dx, y + dy);
        if (colour.red < 150 || colour.green > 110 || colour.blue > 110) ++count;
      }
    }
    return count;
  }

  XvfbDisplay display;
  std::unique_ptr<SpawnedProcess> recorder;
  std::unique_ptr<InputInjector> input;
  std::shared_ptr<LiveDesktopStream> stream;
  std::mutex lock;
  std::vector<DesktopStreamFrame> frames;
  std::size_t decoded = 0;
  H264StreamDecoder decoder;
};

// A still screen's first picture arrives as a keyframe with the pointer drawn where it is; the
// pointer moved alone brings a new picture with it moved; a keyframe asked for on the still
// screen comes without any drawing.
TEST_F(LiveScreenStreamOnX11Test, AStillScreenShowsThePointerAndFollowsItsMoves) {
  input->movePointer(300, 200);
  startStream();

  auto first =
      pictureWhere([](const DesktopStreamFrame&, const VideoPixelBuffer&) { return true; });
  ASSERT_TRUE(first) << "the still screen's first picture never came";
  EXPECT_EQ(first->first.frameSequence, 1u);
  EXPECT_EQ(first->first.isKeyframe, true);
  const VideoPixelBuffer& picture = first->second;
  // The pointer's picture (176 black and white pixels in a 16 × 16 square around its hot spot)
  // over red; red a little further away.
  EXPECT_GE(notRedAround(picture, 301, 201, 16), 120);
  EXPECT_EQ(notRedAround(picture, 650, 400, 16), 0);
  const auto green = picture.bgraAt(1440, 270);
  EXPECT_GT(green.green, 200);
  EXPECT_LT(green.red, 60);

  input->movePointer(650, 400);
  auto moved = pictureWhere([](const DesktopStreamFrame&, const VideoPixelBuffer& picture) {
    return notRedAround(picture, 651, 401, 16) >= 120;
  });
  ASSERT_TRUE(moved) << "moving the pointer on a still screen sent no picture of it moved";
  EXPECT_LE(notRedAround(moved->second, 301, 201, 16), 4) << "the old pointer stays behind";

  const std::uint64_t before = *moved->first.frameSequence;
  stream->requestKeyframe();
  auto asked = pictureWhere([&](const DesktopStreamFrame& frame, const VideoPixelBuffer&) {
    return *frame.frameSequence > before && frame.isKeyframe.value_or(false);
  });
  ASSERT_TRUE(asked) << "a keyframe asked for on a still screen never came";
  EXPECT_GE(notRedAround(asked->second, 651, 401, 16), 120);
}

}  // namespace
}  // namespace quillane
