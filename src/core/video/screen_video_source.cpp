#include "core/video/screen_video_source.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "platform/screen_capturer.h"
#include "platform/screen_change_monitor.h"
#include "shared/media/h264_stream_encoder.h"
#include "shared/media/pixel_format_converter.h"
#include "shared/media/video_pixel_buffer_pool.h"

namespace quillane {

// The capture loop's state; the loop's thread holds it too, so a stop from inside a callback
// (which cannot wait for its own thread) leaves nothing dangling.
struct ScreenVideoSource::Capture {
  // Pictures handed out at once: one being encoded, one on its way, one being converted.
  static constexpr std::size_t kKeptPictures = 3;

  std::mutex lock;
  std::condition_variable wake;
  bool running = true;
  bool refreshWanted = false;
  FrameCallback onFrame;
  StopCallback onStopped;
  std::thread thread;
  // What the pieces keep open while the source runs.
  std::shared_ptr<void> held;

  // Whether the pointer moved or changed its picture over the monitor since the last grab.
  static bool pointerChanged(const std::optional<Pointer>& before,
                             const std::optional<Pointer>& now, const Monitor& monitor) {
    if (before == now) return false;
    auto over = [&](const std::optional<Pointer>& pointer) {
      return pointer && pointer->x >= monitor.x && pointer->x < monitor.x + monitor.width &&
             pointer->y >= monitor.y && pointer->y < monitor.y + monitor.height;
    };
    return over(before) || over(now);
  }

  void run(const Pieces& pieces, Monitor monitor, int width, int height, int fps, bool holding) {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds(1'000'000 / std::max(fps, 1));
    const Clock::time_point start = Clock::now();
    PixelFormatConverter converter;
    const auto pool =
        VideoPixelBufferPool::make(VideoPixelFormat::nv12, width, height, kKeptPictures);
    std::optional<Pointer> lastPointer;
    auto next = start;
    int failures = 0;
    while (true) {
      bool refresh = false;
      {
        std::unique_lock guard(lock);
        wake.wait_until(guard, next, [this] { return !running; });
        if (!running) return;
        refresh = std::exchange(refreshWanted, false);
      }
      next += period;
      const Clock::time_point now = Clock::now();
      if (next < now) next = now + period;  // fell behind: no burst of catch-up grabs
      // Each question is asked every tick, so that what it reports does not pile up.
      const bool drawn =
          !pieces.changes ||
          pieces.changes->takeChanged(monitor.x, monitor.y, monitor.width, monitor.height);
      const std::optional<Pointer> pointer =
          pieces.pointer ? pieces.pointer() : std::optional<Pointer>();
      const bool pointerMoved = pointerChanged(lastPointer, pointer, monitor);
      lastPointer = pointer;
      if (!drawn && !pointerMoved && !refresh) continue;
      std::shared_ptr<VideoPixelBuffer> picture;
      const bool grabbed =
          pieces.grab(monitor, [&](const std::uint8_t* pixels, int w, int h, int stride) {
            picture = pool->take();
            converter.bgraToNv12(pixels, w, h, stride, *picture);
          });
      if (!grabbed || !picture) {
        if (refresh) {
          std::lock_guard guard(lock);
          refreshWanted = true;  // asked for again at the next tick
        }
        // A sharing session still opening is no lost display: the stream waits for it.
        if (pieces.opening && pieces.opening()) continue;
        if (++failures < pieces.failedGrabsBeforeStop) continue;
        StopCallback stopped;
        {
          std::lock_guard guard(lock);
          stopped = onStopped;
        }
        if (stopped) stopped("screen capture stopped: the display can no longer be read");
        return;
      }
      failures = 0;
      // The session could not be held at the start: held from the first grab that works.
      std::shared_ptr<void> hold = pieces.keepOpen && !holding ? pieces.keepOpen() : nullptr;
      holding = holding || hold;
      FrameCallback callback;
      {
        std::lock_guard guard(lock);
        if (hold && running) held = std::move(hold);
        callback = onFrame;
      }
      const auto micros =
          std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
      if (callback) callback(picture, MediaTime{micros, 1'000'000});
    }
  }
};

ScreenVideoSource::ScreenVideoSource(Pieces pieces) : pieces_(std::move(pieces)) {}

ScreenVideoSource::~ScreenVideoSource() { stop(); }

std::optional<ScreenVideoSource::Monitor> ScreenVideoSource::chooseMonitor(
    const std::vector<Monitor>& monitors, std::optional<std::uint32_t> displayID) {
  if (displayID) {
    for (const auto& monitor : monitors) {
      if (monitor.id == *displayID) return monitor;
    }
  }
  for (const auto& monitor : monitors) {
    if (monitor.primary) return monitor;
  }
  if (monitors.empty()) return std::nullopt;
  return monitors.front();
}

bool ScreenVideoSource::captureAllowed() { return !pieces_.reachable || pieces_.reachable(); }

std::optional<std::string> ScreenVideoSource::ownerRefusal() {
  return pieces_.refusal ? pieces_.refusal() : std::nullopt;
}

void ScreenVideoSource::refresh() {
  std::shared_ptr<Capture> capture;
  {
    std::lock_guard guard(lock_);
    capture = capture_;
  }
  if (!capture) return;
  std::lock_guard guard(capture->lock);
  capture->refreshWanted = true;
}

DesktopVideoGeometry ScreenVideoSource::start(std::optional<std::uint32_t> displayID,
                                              int maxPixelWidth, int fps, FrameCallback onFrame,
                                              StopCallback onStopped) {
  const auto monitor = chooseMonitor(pieces_.monitors(), displayID);
  if (!monitor) {
    // Asking for the display may have shown the owner the desktop's dialog just now.
    throw std::runtime_error(ownerRefusal().value_or("No display to capture"));
  }
  // Plain names rather than a structured binding: the capture thread's lambda captures them,
  // which clang 14 refuses for bindings.
  const auto fitted =
      DesktopVideoGeometry::fitted(monitor->width, monitor->height, monitor->width, maxPixelWidth);
  const auto width = fitted.first;
  const auto height = fitted.second;
  // A screen whose picture the encoder could not take (one a pixel wide makes one far too tall)
  // is refused before anything is grabbed.
  if (const auto refusal = H264StreamEncoder::sizeRefusal(width, height)) {
    throw std::runtime_error("the " + std::to_string(monitor->width) + "×" +
                             std::to_string(monitor->height) +
                             " screen cannot be streamed: " + *refusal);
  }
  stop();
  auto capture = std::make_shared<Capture>();
  capture->onFrame = std::move(onFrame);
  capture->onStopped = std::move(onStopped);
  if (pieces_.keepOpen) capture->held = pieces_.keepOpen();
  {
    std::lock_guard guard(lock_);
    capture_ = capture;
    capture->thread = std::thread([capture, pieces = pieces_, monitor = *monitor, width, height,
                                   fps, holding = capture->held != nullptr] {
      capture->run(pieces, monitor, width, height, fps, holding);
    });
  }
  return DesktopVideoGeometry{monitor->id, width, height, monitor->width, monitor->height};
}

void ScreenVideoSource::stop() {
  std::shared_ptr<Capture> capture;
  std::thread thread;
  {
    std::lock_guard guard(lock_);
    capture = std::move(capture_);
    if (!capture) return;
    thread = std::move(capture->thread);
  }
  {
    std::lock_guard guard(capture->lock);
    capture->running = false;
    capture->onFrame = nullptr;
    capture->onStopped = nullptr;
  }
  capture->wake.notify_all();
  if (thread.joinable()) {
    // From inside a callback the loop cannot be waited for; it sees `running` and ends.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  // Let go once the loop no longer grabs (or, from inside a callback, will not grab again),
  // outside the lock: closing a sharing session waits on the compositor.
  std::shared_ptr<void> held;
  {
    std::lock_guard guard(capture->lock);
    held = std::move(capture->held);
  }
}

ScreenVideoSource::Pieces ScreenVideoSource::piecesOver(
    std::shared_ptr<ScreenCapturer> capturer, std::shared_ptr<ScreenChangeMonitor> changes) {
  Pieces pieces;
  pieces.monitors = [capturer] {
    std::vector<Monitor> monitors;
    for (const ScreenMonitor& monitor : capturer->monitors()) {
      monitors.push_back(Monitor{monitor.id, monitor.bounds.x, monitor.bounds.y,
                                 monitor.bounds.width, monitor.bounds.height, monitor.primary});
    }
    return monitors;
  };
  pieces.grab = [capturer](const Monitor& area, const PictureUse& use) {
    return capturer->grab(ScreenRect{area.x, area.y, area.width, area.height},
                          [&](const ScreenImage& image) {
                            use(image.pixels, image.width, image.height, image.stride);
                          });
  };
  pieces.reachable = [capturer] { return capturer->reachable(); };
  pieces.refusal = [capturer] { return capturer->ownerRefusal(); };
  pieces.pointer = [capturer]() -> std::optional<Pointer> {
    const std::optional<ScreenPointer> pointer = capturer->pointer();
    if (!pointer) return std::nullopt;
    return Pointer{pointer->x, pointer->y, pointer->serial};
  };
  pieces.changes = std::move(changes);
  pieces.keepOpen = [capturer] { return capturer->keepOpen(); };
  pieces.opening = [capturer] { return capturer->opening(); };
  return pieces;
}

std::shared_ptr<DesktopVideoSource> makeScreenVideoSource(const std::string& displayName) {
  return makeScreenVideoSource(
      makeScreenCapturer(displayName, std::chrono::seconds(3), PointerInGrabs::drawn),
      makeScreenChangeMonitor(displayName));
}

std::shared_ptr<DesktopVideoSource> makeScreenVideoSource(
    std::unique_ptr<ScreenCapturer> capturer, std::unique_ptr<ScreenChangeMonitor> changes) {
  return std::make_shared<ScreenVideoSource>(
      ScreenVideoSource::piecesOver(std::shared_ptr<ScreenCapturer>(std::move(capturer)),
                                    std::shared_ptr<ScreenChangeMonitor>(std::move(changes))));
}

}  // namespace quillane
