// The camera over V4L2: the first device that can capture video, memory-mapped streaming, YUYV
// converted (and scaled) with libswscale or Motion-JPEG decoded with TurboJPEG.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "platform/camera_device.h"
#include "shared/media/pixel_format_converter.h"

namespace quillane {

namespace {

std::string systemText(int error) { return std::generic_category().message(error); }

// The reason a failed call gives the owner: a camera held by another program says so, whichever
// call noticed it; other failures say what the call was refused for, or the system's text.
std::string failureReason(int error, const char* refused = nullptr) {
  if (error == EBUSY) return CameraDevice::kBusyReason;
  return refused ? refused : systemText(error);
}

// What the capture thread shares with the device object; the thread holds it too, so a stop
// from inside a callback (which cannot wait for its own thread) leaves nothing dangling.
struct CameraState {
  using Failure = CameraDevice::Failure;
  using Error = CameraDevice::Error;

  CameraState(std::string folder, CameraControlCall control)
      : folder_(std::move(folder)), control_(std::move(control)) {}

  int retryingIoctl(int fd, unsigned long request, void* argument) {
    int result;
    do {
      result = control_ ? control_(fd, request, argument) : ::ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
  }

  void start(int width, int height, int fps, CameraDevice::FrameCallback onFrame,
             CameraDevice::StopCallback onStopped) {
    std::lock_guard guard(lock_);
    if (fd_ >= 0) throw Error(Failure::cannotUse, "the camera is already running");
    openFirstCaptureDevice();
    try {
      configure(width, height, fps);
      mapBuffers();
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (retryingIoctl(fd_, VIDIOC_STREAMON, &type) < 0) {
        throw Error(Failure::cannotUse, failureReason(errno));
      }
    } catch (...) {
      release();
      throw;
    }
    wantedWidth_ = width;
    wantedHeight_ = height;
    onFrame_ = std::move(onFrame);
    onStopped_ = std::move(onStopped);
    running_ = true;
  }

  // Drops the callbacks and tells the loop to end.
  void requestStop() {
    std::lock_guard guard(lock_);
    running_ = false;
    onFrame_ = nullptr;
    onStopped_ = nullptr;
  }
  void releaseDevice() {
    std::lock_guard guard(lock_);
    release();
  }

  struct Buffer {
    void* start = MAP_FAILED;
    std::size_t length = 0;
  };

  void openFirstCaptureDevice() {
    bool denied = false;
    bool busy = false;
    for (int index = 0; index < 64; ++index) {
      const std::string path = folder_ + "/video" + std::to_string(index);
      const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        if (errno == EACCES || errno == EPERM) denied = true;
        if (errno == EBUSY) busy = true;
        continue;
      }
      v4l2_capability capability{};
      const bool capture =
          retryingIoctl(fd, VIDIOC_QUERYCAP, &capability) == 0 &&
          ((capability.device_caps ? capability.device_caps : capability.capabilities) &
           V4L2_CAP_VIDEO_CAPTURE) &&
          ((capability.device_caps ? capability.device_caps : capability.capabilities) &
           V4L2_CAP_STREAMING);
      if (capture) {
        fd_ = fd;
        return;
      }
      ::close(fd);
    }
    if (busy) throw Error(Failure::cannotUse, failureReason(EBUSY));
    if (denied) throw Error(Failure::notAllowed, "permission denied");
    throw Error(Failure::noCamera, "no capture device");
  }

  void configure(int width, int height, int fps) {
    int error = 0;
    for (std::uint32_t format : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG}) {
      v4l2_format wanted{};
      wanted.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      wanted.fmt.pix.width = static_cast<std::uint32_t>(width);
      wanted.fmt.pix.height = static_cast<std::uint32_t>(height);
      wanted.fmt.pix.pixelformat = format;
      wanted.fmt.pix.field = V4L2_FIELD_ANY;
      if (retryingIoctl(fd_, VIDIOC_S_FMT, &wanted) < 0) {
        error = errno;
        // A device that another program streams from takes no format at all.
        if (error == EBUSY) break;
        continue;
      }
      if (wanted.fmt.pix.pixelformat == format) {
        format_ = format;
        width_ = static_cast<int>(wanted.fmt.pix.width);
        height_ = static_cast<int>(wanted.fmt.pix.height);
        stride_ = static_cast<int>(wanted.fmt.pix.bytesperline);
        if (stride_ == 0) stride_ = width_ * 2;
        // The frame rate is a wish: a camera that cannot keep it keeps its own.
        v4l2_streamparm parameters{};
        parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parameters.parm.capture.timeperframe.numerator = 1;
        parameters.parm.capture.timeperframe.denominator = static_cast<std::uint32_t>(fps);
        retryingIoctl(fd_, VIDIOC_S_PARM, &parameters);
        return;
      }
    }
    throw Error(Failure::cannotUse, failureReason(error, "the video output was refused"));
  }

  void mapBuffers() {
    v4l2_requestbuffers request{};
    request.count = 4;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (retryingIoctl(fd_, VIDIOC_REQBUFS, &request) < 0) {
      throw Error(Failure::cannotUse, failureReason(errno, "the camera input was refused"));
    }
    if (request.count == 0) throw Error(Failure::cannotUse, "the camera input was refused");
    for (std::uint32_t index = 0; index < request.count; ++index) {
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      buffer.index = index;
      if (retryingIoctl(fd_, VIDIOC_QUERYBUF, &buffer) < 0) {
        throw Error(Failure::cannotUse, failureReason(errno));
      }
      Buffer mapped;
      mapped.length = buffer.length;
      mapped.start =
          ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buffer.m.offset);
      if (mapped.start == MAP_FAILED) throw Error(Failure::cannotUse, failureReason(errno));
      buffers_.push_back(mapped);
      if (retryingIoctl(fd_, VIDIOC_QBUF, &buffer) < 0) {
        throw Error(Failure::cannotUse, failureReason(errno));
      }
    }
  }

  // Under `lock_`.
  void release() {
    if (fd_ < 0) return;
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    retryingIoctl(fd_, VIDIOC_STREAMOFF, &type);
    for (const Buffer& buffer : buffers_) {
      if (buffer.start != MAP_FAILED) ::munmap(buffer.start, buffer.length);
    }
    buffers_.clear();
    ::close(fd_);
    fd_ = -1;
  }

  // The capture loop, on the device's thread.
  void run() {
    PixelFormatConverter converter;
    tjhandle jpeg = format_ == V4L2_PIX_FMT_MJPEG ? tjInitDecompress() : nullptr;
    std::vector<std::uint8_t> decoded;
    std::optional<std::pair<bool, std::string>> stopped;
    while (true) {
      {
        std::lock_guard guard(lock_);
        if (!running_) break;
      }
      pollfd waiting{fd_, POLLIN, 0};
      const int ready = ::poll(&waiting, 1, 200);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      if (ready > 0) errno = 0;
      if (ready < 0 || (waiting.revents & (POLLERR | POLLHUP)) ||
          retryingIoctl(fd_, VIDIOC_DQBUF, &buffer) < 0) {
        const int error = ready < 0 ? errno : (errno ? errno : ENODEV);
        if (error == EAGAIN) continue;
        stopped = {error == ENODEV || error == EIO, systemText(error)};
        break;
      }
      const auto* data = static_cast<const std::uint8_t*>(buffers_[buffer.index].start);
      const std::int64_t micros =
          static_cast<std::int64_t>(buffer.timestamp.tv_sec) * 1'000'000 + buffer.timestamp.tv_usec;
      std::optional<VideoPixelBuffer> picture;
      if (format_ == V4L2_PIX_FMT_YUYV) {
        const std::uint8_t* planes[] = {data};
        const int strides[] = {stride_};
        picture = converter.toBgra(AV_PIX_FMT_YUYV422, planes, strides, width_, height_,
                                   wantedWidth_, wantedHeight_);
      } else if (jpeg) {
        decoded.resize(static_cast<std::size_t>(width_) * height_ * 4);
        if (tjDecompress2(jpeg, data, buffer.bytesused, decoded.data(), width_, width_ * 4, height_,
                          TJPF_BGRA, 0) == 0) {
          const std::uint8_t* planes[] = {decoded.data()};
          const int strides[] = {width_ * 4};
          picture = converter.toBgra(AV_PIX_FMT_BGRA, planes, strides, width_, height_,
                                     wantedWidth_, wantedHeight_);
        }
      }
      retryingIoctl(fd_, VIDIOC_QBUF, &buffer);
      CameraDevice::FrameCallback callback;
      {
        std::lock_guard guard(lock_);
        callback = onFrame_;
      }
      if (picture && callback) {
        callback(picture->planes[0].data(), picture->width, picture->height, picture->strides[0],
                 micros);
      }
    }
    if (jpeg) tjDestroy(jpeg);
    CameraDevice::StopCallback onStopped;
    {
      std::lock_guard guard(lock_);
      onStopped = stopped ? onStopped_ : nullptr;
      running_ = false;
      release();
    }
    if (onStopped) onStopped(stopped->first, stopped->second);
  }

  const std::string folder_;
  const CameraControlCall control_;
  std::mutex lock_;
  int fd_ = -1;
  std::uint32_t format_ = 0;
  int width_ = 0;
  int height_ = 0;
  int stride_ = 0;
  int wantedWidth_ = 0;
  int wantedHeight_ = 0;
  std::vector<Buffer> buffers_;
  bool running_ = false;
  CameraDevice::FrameCallback onFrame_;
  CameraDevice::StopCallback onStopped_;
};

class V4L2CameraDevice : public CameraDevice {
 public:
  V4L2CameraDevice(std::string folder, CameraControlCall control)
      : state_(std::make_shared<CameraState>(std::move(folder), std::move(control))) {}
  ~V4L2CameraDevice() override { stop(); }

  void start(int width, int height, int fps, FrameCallback onFrame,
             StopCallback onStopped) override {
    state_->start(width, height, fps, std::move(onFrame), std::move(onStopped));
    thread_ = std::thread([state = state_] { state->run(); });
  }

  void stop() override {
    state_->requestStop();
    if (thread_.joinable()) {
      // From inside a callback the loop cannot be waited for; it ends and releases by itself.
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
    if (!thread_.joinable()) state_->releaseDevice();
  }

 private:
  std::shared_ptr<CameraState> state_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<CameraDevice> makeCameraDevice(const std::string& devicesFolder,
                                               CameraControlCall control) {
  return std::make_unique<V4L2CameraDevice>(devicesFolder, std::move(control));
}

}  // namespace quillane
