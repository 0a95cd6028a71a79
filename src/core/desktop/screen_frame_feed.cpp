#include "core/desktop/screen_frame_feed.h"

#include <algorithm>
#include <boost/asio/post.hpp>

namespace quillane {

namespace {

std::chrono::nanoseconds periodOf(double framesPerSecond) {
  const double rate = std::max(1.0, framesPerSecond);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate));
}

}  // namespace

ScreenFrameFeed::ScreenFrameFeed(std::unique_ptr<ScreenCapturer> capturer, ScreenRect area,
                                 double framesPerSecond, FrameCallback onFrame,
                                 StopCallback onStopped, std::shared_ptr<TimeSource> time)
    : capturer_(std::move(capturer)),
      area_(area),
      period_(periodOf(framesPerSecond)),
      onFrame_(std::move(onFrame)),
      onStopped_(std::move(onStopped)),
      time_(std::move(time)),
      work_(io_.get_executor()),
      next_(time_->steadyNow()) {
  boost::asio::post(io_, [this] { grabNext(); });
  thread_ = std::thread([this] { io_.run(); });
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
  io_.stop();
  if (thread_.joinable()) thread_.join();
  wait_.reset();
  finish();
}

void ScreenFrameFeed::grabNext() {
  {
    std::lock_guard guard(lock_);
    if (stopping_ || ended_) return;
  }
  bool keepGoing = true;
  const bool grabbed = capturer_->grab(
      area_, [&](const ScreenImage& image) { keepGoing = onFrame_(image, time_->steadyNow()); });
  if (!grabbed || !keepGoing) {
    finish();
    work_.reset();
    if (!grabbed && onStopped_) onStopped_("the screen could not be grabbed");
    return;
  }
  const TimePoint now = time_->steadyNow();
  next_ = std::max<TimePoint>(next_ + period_, now);
  wait_ = time_->startTimer(io_.get_executor(), next_ - now, [this] { grabNext(); });
}

void ScreenFrameFeed::finish() {
  // The display connection and its buffers go with the feed's end, not with the object.
  capturer_.reset();
  std::lock_guard guard(lock_);
  ended_ = true;
}

}  // namespace quillane
