#include "platform/camera_device.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "test_support/temp_dir.h"

namespace quillane {
namespace {

// A stand-in capture device: a file to open, and control calls that answer as a camera would
// until the one call a case makes fail with EBUSY, as a camera another program holds does.
struct BusyCase {
  const char* call;
  unsigned long request;
};

int cameraAnswering(unsigned long request, void* argument, unsigned long busyRequest) {
  if (request == busyRequest) {
    errno = EBUSY;
    return -1;
  }
  switch (request) {
    case VIDIOC_QUERYCAP:
      static_cast<v4l2_capability*>(argument)->device_caps =
          V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
      return 0;
    case VIDIOC_REQBUFS:
      static_cast<v4l2_requestbuffers*>(argument)->count = 1;
      return 0;
    case VIDIOC_QUERYBUF: {
      auto* buffer = static_cast<v4l2_buffer*>(argument);
      buffer->length = 4096;
      buffer->m.offset = 0;
      return 0;
    }
    default:  // VIDIOC_S_FMT keeps the format asked for; the rest simply succeed
      return 0;
  }
}

// Whichever call tells that another program holds the camera, the start says it may be in use.
TEST(CameraDevice, ACameraHeldByAnotherProgramSaysSoWhicheverCallNoticesIt) {
  const BusyCase cases[] = {
      {"VIDIOC_S_FMT", VIDIOC_S_FMT},       {"VIDIOC_REQBUFS", VIDIOC_REQBUFS},
      {"VIDIOC_QUERYBUF", VIDIOC_QUERYBUF}, {"VIDIOC_QBUF", VIDIOC_QBUF},
      {"VIDIOC_STREAMON", VIDIOC_STREAMON},
  };
  for (const BusyCase& entry : cases) {
    TempDir devices;
    std::ofstream(devices.path() / "video0") << std::string(4096, '\0');
    auto camera =
        makeCameraDevice(devices.path().string(),
                         [busy = entry.request](int, unsigned long request, void* argument) {
                           return cameraAnswering(request, argument, busy);
                         });
    try {
      camera->start(
          640, 360, 30, [](const std::uint8_t*, int, int, int, std::int64_t) {},
          [](bool, const std::string&) {});
      ADD_FAILURE() << entry.call << ": started";
    } catch (const CameraDevice::Error& error) {
      EXPECT_EQ(error.failure(), CameraDevice::Failure::cannotUse) << entry.call;
      EXPECT_EQ(std::string(error.what()), "it did not start (it may be in use by another app)")
          << entry.call;
    }
    camera->stop();
  }
}

}  // namespace
}  // namespace quillane
