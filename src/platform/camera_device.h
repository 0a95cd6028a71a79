#pragma once
// The computer's camera: the first video capture device, streaming pictures converted to BGRA
// at the size asked for, on a thread of the device's own, until stopped or until the device goes
// away.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillane {

class CameraDevice {
 public:
  // Why a camera could not start.
  enum class Failure { noCamera, notAllowed, cannotUse };
  // The reason given when another program holds the camera.
  static constexpr const char* kBusyReason = "it did not start (it may be in use by another app)";
  class Error : public std::runtime_error {
   public:
    Error(Failure failure, const std::string& reason)
        : std::runtime_error(reason), failure_(failure) {}
    Failure failure() const { return failure_; }

   private:
    Failure failure_;
  };

  // One picture: `width` × `height` BGRA pixels, `stride` bytes a row, valid during the call;
  // the capture time in microseconds of the system's monotonic clock.
  using FrameCallback = std::function<void(const std::uint8_t* pixels, int width, int height,
                                           int stride, std::int64_t timeMicros)>;
  // The device stopped by itself: `interrupted` when it went away (unplugged, taken), else it
  // failed with `reason`.
  using StopCallback = std::function<void(bool interrupted, const std::string& reason)>;

  virtual ~CameraDevice() = default;

  // Opens the camera, asks it for `width` × `height` at `fps` pictures a second (it keeps its own
  // rate when it cannot) and starts streaming. Throws Error.
  virtual void start(int width, int height, int fps, FrameCallback onFrame,
                     StopCallback onStopped) = 0;
  // Ends streaming and closes the device; no callback begins afterwards. Idempotent; may be
  // called from inside a callback.
  virtual void stop() = 0;
};

// A device control call (ioctl(2)): the request and its argument; -1 with errno set on failure.
using CameraControlCall = std::function<int(int fd, unsigned long request, void* argument)>;

// The first capture device among /dev/video0 ... /dev/video63 (under `devicesFolder`), through
// V4L2 with memory-mapped buffers, in YUYV or else Motion-JPEG. A device that another program
// holds (any control call answering EBUSY) fails with `cannotUse` and kBusyReason. `control`
// stands in for the system's ioctl when given.
std::unique_ptr<CameraDevice> makeCameraDevice(const std::string& devicesFolder = "/dev",
                                               CameraControlCall control = {});

}  // namespace quillane
