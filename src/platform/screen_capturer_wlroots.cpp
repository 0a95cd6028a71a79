// Pictures of a wlroots compositor's outputs through screencopy, copied into shared memory.
#include <mutex>

#include "platform/output_transform.h"
#include "platform/screencopy_frame.h"
#include "platform/wayland_connection.h"
#include "platform/wayland_shm_buffer.h"
#include "platform/wlroots_desktop.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace quillane {
namespace {

constexpr std::uint32_t kScreencopyVersion = 1;

// Formats whose bytes are blue, green, red, then alpha or unused; the red-first ones are swapped.
bool blueFirst(std::uint32_t format) {
  return format == WL_SHM_FORMAT_XRGB8888 || format == WL_SHM_FORMAT_ARGB8888;
}
bool redFirst(std::uint32_t format) {
  return format == WL_SHM_FORMAT_XBGR8888 || format == WL_SHM_FORMAT_ABGR8888;
}

class WlrootsScreenCapturer final : public ScreenCapturer {
 public:
  WlrootsScreenCapturer(std::string socket, std::chrono::milliseconds replyTimeLimit)
      : socket_(std::move(socket)), replyTimeLimit_(replyTimeLimit) {}

  ~WlrootsScreenCapturer() override { disconnect(); }

  bool reachable() override {
    std::lock_guard guard(lock_);
    return connected();
  }

  std::vector<ScreenMonitor> monitors() override {
    std::lock_guard guard(lock_);
    std::vector<ScreenMonitor> monitors;
    if (!connected() || !connection_->roundtrip()) return monitors;
    for (const WaylandConnection::Output& output : connection_->outputs()) {
      monitors.push_back(ScreenMonitor{
          .id = output.globalName,
          .name = output.name,
          .bounds = {output.x, output.y, output.width, output.height},
          .primary = monitors.empty(),
          .widthPoints = output.width,
          .heightPoints = output.height,
          .pixelScale = output.pixelsPerPoint(),
      });
    }
    return monitors;
  }

  bool grab(const ScreenRect& area, const ImageUse& use) override {
    std::lock_guard guard(lock_);
    if (area.width <= 0 || area.height <= 0 || !connected()) return false;
    // What the compositor said since the last call first: an output turned, resized or gone.
    if (!connection_->dispatchArrived()) return false;
    for (const WaylandConnection::Output& output : connection_->outputs()) {
      if (holds(output, area)) return grabOutput(output.globalName, area, use);
    }
    return false;
  }

  bool sharesMemoryWithServer() override { return true; }

  // The compositor offers screencopy to any of its clients: reaching it is enough.
  bool captureAllowed() override { return reachable(); }

 private:
  bool connected() {
    if (connection_ && !connection_->broken()) return true;
    disconnect();
    connection_ = WaylandConnection::open(socket_, replyTimeLimit_);
    if (!connection_) return false;
    screencopy_ = static_cast<zwlr_screencopy_manager_v1*>(
        connection_->bind(&zwlr_screencopy_manager_v1_interface, kScreencopyVersion));
    shm_ = static_cast<wl_shm*>(connection_->bind(&wl_shm_interface, 1));
    if (!screencopy_ || !shm_) {
      disconnect();
      return false;
    }
    return true;
  }

  void disconnect() {
    frameBuffer_.release();
    if (screencopy_) zwlr_screencopy_manager_v1_destroy(screencopy_);
    if (shm_) wl_shm_destroy(shm_);
    screencopy_ = nullptr;
    shm_ = nullptr;
    connection_.reset();
  }

  static bool holds(const WaylandConnection::Output& output, const ScreenRect& area) {
    return area.x >= output.x && area.y >= output.y &&
           area.x + area.width <= output.x + output.width &&
           area.y + area.height <= output.y + output.height;
  }

  bool grabOutput(std::uint32_t globalName, const ScreenRect& area, const ImageUse& use) {
    ScreencopyFrame state;
    zwlr_screencopy_frame_v1* frame = zwlr_screencopy_manager_v1_capture_output(
        screencopy_, /*overlay_cursor=*/1, connection_->output(globalName)->output);
    state.follow(frame);
    bool copied = connection_->dispatchUntil([&] { return state.described || state.failed; }) &&
                  !state.failed && (blueFirst(state.format) || redFirst(state.format));
    if (copied) {
      wl_buffer* buffer =
          frameBuffer_.bufferFor(shm_, state.format, state.width, state.height, state.stride);
      if (buffer) {
        zwlr_screencopy_frame_v1_copy(frame, buffer);
        copied =
            connection_->dispatchUntil([&] { return state.ready || state.failed; }) && state.ready;
      } else {
        copied = false;
      }
    }
    zwlr_screencopy_frame_v1_destroy(frame);
    if (!copied) return false;
    // The output as it stands now: the compositor tells a turn (or a new size) before it sends
    // the first frame drawn that way, and the events dispatched while waiting for the copy may
    // have been such news. Gone, or no longer holding the area, there is nothing to hand out.
    const WaylandConnection::Output* now = connection_->output(globalName);
    if (!now || !holds(*now, area)) return false;
    const WaylandConnection::Output& output = *now;
    // The area in the pixels of the upright picture, which are more than the output's logical
    // ones when the output is scaled.
    const auto [uprightWidth, uprightHeight] =
        uprightSize(output.transform, state.width, state.height);
    const auto scaled = [](std::int32_t value, std::int32_t frameSize, std::int32_t logical) {
      return static_cast<std::int32_t>(static_cast<std::int64_t>(value) * frameSize / logical);
    };
    const ScreenRect upright{scaled(area.x - output.x, uprightWidth, output.width),
                             scaled(area.y - output.y, uprightHeight, output.height),
                             scaled(area.width, uprightWidth, output.width),
                             scaled(area.height, uprightHeight, output.height)};
    // Frames still of the old shape of an output just turned or resized: the area does not fit.
    if (upright.width <= 0 || upright.height <= 0 || upright.x < 0 || upright.y < 0 ||
        upright.x + upright.width > uprightWidth || upright.y + upright.height > uprightHeight) {
      return false;
    }
    const OutputBuffer buffer{frameBuffer_.pixels(),  state.width,    state.height, state.stride,
                              redFirst(state.format), state.yInverted};
    if (output.transform == OutputTransform::normal && !buffer.yInverted && !buffer.redFirst) {
      use(ScreenImage{buffer.pixels + static_cast<std::size_t>(upright.y) * buffer.stride +
                          static_cast<std::size_t>(upright.x) * 4,
                      upright.width, upright.height, buffer.stride});
      return true;
    }
    // Turned, upside down or red first: put the area right in a picture of its own.
    scratch_.resize(static_cast<std::size_t>(upright.width) * upright.height * 4);
    copyUpright(buffer, output.transform, upright, scratch_.data(), upright.width * 4);
    use(ScreenImage{scratch_.data(), upright.width, upright.height, upright.width * 4});
    return true;
  }

  const std::string socket_;
  const std::chrono::milliseconds replyTimeLimit_;
  std::mutex lock_;  // guards everything below
  std::unique_ptr<WaylandConnection> connection_;
  zwlr_screencopy_manager_v1* screencopy_ = nullptr;
  wl_shm* shm_ = nullptr;
  WaylandShmBuffer frameBuffer_;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace

std::unique_ptr<ScreenCapturer> makeWlrootsScreenCapturer(
    const std::string& socket, std::chrono::milliseconds replyTimeLimit) {
  return std::make_unique<WlrootsScreenCapturer>(socket, replyTimeLimit);
}

}  // namespace quillane
