#include "core/video/screen_video_source.h"

#include <algorithm>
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

namespace {

// The size pictures of `monitor` are delivered at; none, with the words why in `why`, when the
// encoder could not take pictures of that size (a screen a pixel wide makes them far too tall).
std::optional<std::pair<int, int>> pictureSize(const ScreenVideoSource::Monitor& monitor,
                                               int maxPixelWidth, std::string& why) {
  const auto fitted =
      DesktopVideoGeometry::fitted(monitor.width, monitor.height, monitor.width, maxPixelWidth);
  if (const auto refusal = H264StreamEncoder::sizeRefusal(fitted.first, fitted.second)) {
    why = "the " + std::to_string(monitor.width) + "×" + std::to_string(monitor.height) +
          " screen cannot be streamed: " + *refusal;
    return std::nullopt;
  }
  return fitted;
}

bool samePlace(const ScreenVideoSource::Monitor& a, const ScreenVideoSource::Monitor& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}  // namespace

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
  // What the pictures show: set by the loop before it delivers the first picture of a new size.
  DesktopVideoGeometry geometry;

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

  // Tells the owner that the source stopped by itself (once the loop returns, nothing follows).
  void stopBecause(const std::string& reason) {
    StopCallback stopped;
    {
      std::lock_guard guard(lock);
      stopped = onStopped;
    }
    if (stopped) stopped(reason);
  }

  // Reads the monitors again and follows the streamed one to where it lies now and the size it
  // has now (the owner turned, resized or moved it), with pictures of a size fitted anew; `moved`
  // when it changed. False, once the owner was told why, when it is gone (switched off,
  // disconnected) or its new size cannot be streamed. An empty list says nothing: the display
  // cannot be reached now, which failing grabs tell.
  bool followLayout(const Pieces& pieces, int maxPixelWidth, Monitor& monitor,
                    std::shared_ptr<VideoPixelBufferPool>& pool, bool& moved) {
    const std::vector<Monitor> monitors = pieces.monitors();
    if (monitors.empty()) return true;
    const auto now = std::find_if(monitors.begin(), monitors.end(),
                                  [&](const Monitor& listed) { return listed.id == monitor.id; });
    if (now == monitors.end()) {
      stopBecause(std::string(kDisplayGone));
      return false;
    }
    if (samePlace(*now, monitor)) return true;
    moved = true;
    if (now->width != monitor.width || now->height != monitor.height) {
      std::string why;
      const auto size = pictureSize(*now, maxPixelWidth, why);
      if (!size) {
        stopBecause(std::string(kStoppedPrefix) + why);
        return false;
      }
      if (size->first != pool->width() || size->second != pool->height()) {
        pool = VideoPixelBufferPool::make(VideoPixelFormat::nv12, size->first, size->second,
                                          kKeptPictures);
      }
      std::lock_guard guard(lock);
      geometry =
          DesktopVideoGeometry{monitor.id, size->first, size->second, now->width, now->height};
    }
    monitor = *now;
    return true;
  }

  void run(const Pieces& pieces, Monitor monitor, int maxPixelWidth, int fps, bool holding) {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds(1'000'000 / std::max(fps, 1));
    const Clock::time_point start = Clock::now();
    PixelFormatConverter converter;
    std::shared_ptr<VideoPixelBufferPool> pool;
    {
      std::lock_guard guard(lock);
      pool = VideoPixelBufferPool::make(VideoPixelFormat::nv12, geometry.pixelWidth,
                                        geometry.pixelHeight, kKeptPictures);
    }
    std::optional<Pointer> lastPointer;
    auto next = start;
    auto lastLayoutCheck = start;
    int failures = 0;
    // A grab failed: the monitor may have changed or gone since the layout was last read.
    bool layoutInDoubt = false;
    // The monitor changed: a picture is owed, whatever the change reports say.
    bool pictureOwed = false;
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
      const bool wanted = drawn || pointerMoved || refresh || pictureOwed;
      // The layout is read every layoutCheckPeriod, and before a grab (or after a failed one)
      // once a fifth of that has passed: a monitor switched off or turned is seen at once, while
      // a screen that changes all the time costs a few questions a second.
      const auto sinceCheck = now - lastLayoutCheck;
      if (sinceCheck >= pieces.layoutCheckPeriod ||
          ((wanted || layoutInDoubt) && sinceCheck >= pieces.layoutCheckPeriod / 5)) {
        lastLayoutCheck = now;
        layoutInDoubt = false;
        if (!followLayout(pieces, maxPixelWidth, monitor, pool, pictureOwed)) return;
      }
      if (!wanted && !pictureOwed) continue;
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
        layoutInDoubt = true;
        // A sharing session still opening is no lost display: the stream waits for it.
        if (pieces.opening && pieces.opening()) continue;
        if (++failures < pieces.failedGrabsBeforeStop) continue;
        stopBecause(std::string(kStoppedPrefix) + "the display can no longer be read");
        return;
      }
      failures = 0;
      pictureOwed = false;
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
  // A screen whose picture the encoder could not take is refused before anything is grabbed.
  std::string why;
  const auto size = pictureSize(*monitor, maxPixelWidth, why);
  if (!size) throw std::runtime_error(why);
  const DesktopVideoGeometry geometry{monitor->id, size->first, size->second, monitor->width,
                                      monitor->height};
  stop();
  auto capture = std::make_shared<Capture>();
  capture->onFrame = std::move(onFrame);
  capture->onStopped = std::move(onStopped);
  capture->geometry = geometry;
  if (pieces_.keepOpen) capture->held = pieces_.keepOpen();
  {
    std::lock_guard guard(lock_);
    capture_ = capture;
    capture->thread = std::thread([capture, pieces = pieces_, monitor = *monitor, maxPixelWidth,
                                   fps, holding = capture->held != nullptr] {
      capture->run(pieces, monitor, maxPixelWidth, fps, holding);
    });
  }
  return geometry;
}

std::optional<DesktopVideoGeometry> ScreenVideoSource::currentGeometry() {
  std::shared_ptr<Capture> capture;
  {
    std::lock_guard guard(lock_);
    capture = capture_;
  }
  if (!capture) return std::nullopt;
  std::lock_guard guard(capture->lock);
  return capture->geometry;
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
