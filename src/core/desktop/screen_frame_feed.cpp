#include "core/desktop/screen_frame_feed.h"

#include <algorithm>

namespace quillane {

namespace {

std::chrono::nanoseconds periodOf(double framesPerSecond) {
  const double rate = std::max(1.0, framesPerSecond);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate));
}

}  // namespace

ScreenFrameFeed::ScreenFrameFeed(std::unique_ptr<ScreenCapturer> capturer, ScreenRect area,
                                 double framesPerSecond, FrameCallback onFrame,
                                 StopCallback onStopped)
    : capturer_(std::move(capturer)),
      area_(area),
      period_(periodOf(framesPerSecond)),
      onFrame_(std::move(onFrame)),
      onStopped_(std::move(onStopped)) {
  thread_ = std::thread([this] { run(); });
}

ScreenFrameFeed::~ScreenFrameFeed() { stop(); }

bool ScreenFrameFeed::running() const {
  std::lock_guard guard(lock_);
  return !ended_ && !stopping_;
}

void ScreenFrameFeed::stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ScreenFrameFeed::run() {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock guard(lock_);
      if (wake_.wait_until(guard, next, [this] { return stopping_; })) break;
    }
    bool keepGoing = true;
    const bool grabbed = capturer_->grab(area_, [&](const ScreenImage& image) {
      keepGoing = onFrame_(image, std::chrono::steady_clock::now());
    });
    if (!grabbed) {
      finish();
      if (onStopped_) onStopped_("the screen could not be grabbed");
      return;
    }
    if (!keepGoing) break;
    next = std::max(next + period_, std::chrono::steady_clock::now());
  }
  finish();
}

void ScreenFrameFeed::finish() {
  // The display connection and its buffers go with the feed's end, not with the object.
  capturer_.reset();
  std::lock_guard guard(lock_);
  ended_ = true;
}

}  // namespace quillane
