#include "core/video/camera_video_source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/camera_device.h"
#include "test_support/fake_camera_device.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

using Failure = CameraDevice::Failure;

struct CameraRig {
  CameraRig()
      : source(std::make_shared<CameraVideoSource>(std::make_unique<FakeCameraDevice>(camera))) {}
  DesktopVideoGeometry start(int maxPixelWidth = 1920, int fps = 30) {
    return source->start(
        5, maxPixelWidth, fps,
        [this](VideoPixelBufferRef picture, MediaTime time) {
          pictures.push_back(picture);
          times.push_back(time);
        },
        [this](const std::string& reason) { stopReasons.push_back(reason); });
  }

  std::shared_ptr<FakeCameraDevice::Shared> camera = std::make_shared<FakeCameraDevice::Shared>();
  std::shared_ptr<CameraVideoSource> source;
  std::vector<VideoPixelBufferRef> pictures;
  std::vector<MediaTime> times;
  std::vector<std::string> stopReasons;
};

TEST(CameraVideoSource, SizeAndRateArithmetic) {
  const std::tuple<int, int, int> sizes[] = {
      {3456, 1280, 720}, {1920, 1280, 720}, {1000, 1000, 562}, {500, 500, 280},
      {480, 480, 270},   {100, 480, 270},   {1001, 1000, 562}};
  for (auto [wanted, width, height] : sizes) {
    EXPECT_EQ(CameraVideoSource::streamSize(wanted), std::make_pair(width, height)) << wanted;
  }
  const std::pair<int, int> rates[] = {{60, 30}, {30, 30}, {15, 15}, {0, 1}, {-3, 1}};
  for (auto [asked, used] : rates) EXPECT_EQ(CameraVideoSource::cameraFrameRate(asked), used);
}

TEST(CameraVideoSource, StartsTheCameraAtTheStreamSizeAndHandsPicturesOn) {
  CameraRig rig;
  EXPECT_EQ(rig.start(3456, 60), (DesktopVideoGeometry{0, 1280, 720, 1280, 720}));
  EXPECT_EQ(rig.camera->width, 1280);
  EXPECT_EQ(rig.camera->height, 720);
  EXPECT_EQ(rig.camera->fps, 30);
  std::vector<std::uint8_t> pixels(8 * 2 * 4, 0x7f);
  pixels[0] = 1;
  rig.camera->onFrame(pixels.data(), 8, 2, 32, 2'500'000);
  ASSERT_EQ(rig.pictures.size(), 1u);
  EXPECT_EQ(rig.pictures[0]->format, VideoPixelFormat::bgra);
  EXPECT_EQ(rig.pictures[0]->width, 8);
  EXPECT_EQ(rig.pictures[0]->bgraAt(0, 0).blue, 1);
  EXPECT_EQ(rig.times[0].millis(), 2500);

  // Interruptions and failures reach the stream as its end reason.
  rig.camera->onStopped(true, "No such device");
  rig.camera->onStopped(false, "Input/output error");
  rig.camera->onStopped(false, "");
  EXPECT_EQ(rig.stopReasons,
            (std::vector<std::string>{
                "the camera was interrupted (another app took it, or the lid was closed)",
                "the camera stopped: Input/output error", "the camera stopped"}));

  // After stop nothing more is delivered.
  auto onFrame = rig.camera->onFrame;
  rig.source->stop();
  onFrame(pixels.data(), 8, 2, 32, 0);
  EXPECT_EQ(rig.pictures.size(), 1u);
  EXPECT_GE(rig.camera->stops, 1);
}

TEST(CameraVideoSource, StartFailuresBecomeTheOwnerFacingErrors) {
  struct Case {
    CameraDevice::Error failure;
    CameraVideoSource::CameraError::Case expected;
    std::string text;
  } cases[] = {
      {CameraDevice::Error(Failure::noCamera, "no capture device"),
       CameraVideoSource::CameraError::Case::noCamera,
       "This Mac has no camera available (it may be closed, or in use by another app that holds "
       "it exclusively)."},
      {CameraDevice::Error(Failure::notAllowed, "permission denied"),
       CameraVideoSource::CameraError::Case::notAllowed,
       "The Mac has not allowed Camera for the companion. Allow it in System Settings → Privacy "
       "& Security → Camera, then try again."},
      {CameraDevice::Error(Failure::cannotUse,
                           "it did not start (it may be in use by another app)"),
       CameraVideoSource::CameraError::Case::cannotUse,
       "The camera could not start: it did not start (it may be in use by another app)"},
  };
  for (const auto& entry : cases) {
    CameraRig rig;
    rig.camera->startFailure = entry.failure;
    try {
      rig.start();
      ADD_FAILURE() << "started";
    } catch (const CameraVideoSource::CameraError& error) {
      EXPECT_EQ(error.errorCase(), entry.expected);
      EXPECT_EQ(std::string(error.what()), entry.text);
    }
    EXPECT_GE(rig.camera->stops, 1) << "nothing left running";
  }
}

TEST(CameraVideoSource, TheSystemCameraWithoutADeviceIsNoCamera) {
  TempDir devices;
  // A file named like a device that is none.
  std::ofstream(devices.path() / "video0") << "not a camera";
  auto source = std::make_shared<CameraVideoSource>(makeCameraDevice(devices.path().string()));
  try {
    source->start(
        std::nullopt, 1280, 30, [](VideoPixelBufferRef, MediaTime) {}, [](const std::string&) {});
    FAIL() << "a camera started";
  } catch (const CameraVideoSource::CameraError& error) {
    EXPECT_EQ(error.errorCase(), CameraVideoSource::CameraError::Case::noCamera);
  }
  source->stop();
  source->stop();
}

}  // namespace
}  // namespace quillane
