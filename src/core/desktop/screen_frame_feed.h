#pragma once
// A steady series of grabs of one screen area at a frame rate, on a thread of its own, each
// picture handed to a callback with the time it was grabbed. It serves the cached frames of
// still snapshots and is the capture loop a live screen stream can run on. Its waits between
// grabs run on the time source it is given, so a test moves them.
//
//   ScreenFrameFeed feed(std::move(capturer), area, 5, [](const ScreenImage& image, auto at) {
//     keep(image, at);
//     return true;  // false ends the feed
//   }, {}, time);
//   ...
//   feed.stop();  // or destroy it: no callback runs afterwards
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/time/time_source.h"
#include "platform/screen_capturer.h"

namespace quillane {

class ScreenFrameFeed {
 public:
  using TimePoint = TimeSource::SteadyTime;
  // Called on the feed's thread with each picture (valid during the call only). Returning
  // false ends the feed after this frame.
  using FrameCallback = std::function<bool(const ScreenImage& image, TimePoint grabbedAt)>;
  // Called on the feed's thread when a grab fails; the feed has ended.
  using StopCallback = std::function<void(const std::string& reason)>;

  // Starts grabbing `area` with `capturer` (which the feed then uses alone) at once and then
  // every 1 ÷ `framesPerSecond` seconds (1 per second below 1) of `time`. A slow grab or
  // callback delays the next frame; frames are not queued up to catch up.
  ScreenFrameFeed(std::unique_ptr<ScreenCapturer> capturer, ScreenRect area, double framesPerSecond,
                  FrameCallback onFrame, StopCallback onStopped = {},
                  std::shared_ptr<TimeSource> time = TimeSource::system());
  // Stops the feed and waits for its thread. Must not be called from a callback.
  ~ScreenFrameFeed();
  ScreenFrameFeed(const ScreenFrameFeed&) = delete;
  ScreenFrameFeed& operator=(const ScreenFrameFeed&) = delete;

  const ScreenRect& area() const { return area_; }
  // False once the feed has ended (a callback said so, a grab failed, or `stop`).
  bool running() const;
  // Ends the feed and waits for its thread; no callback starts afterwards. Idempotent; must not
  // be called from a callback.
  void stop();

 private:
  // One grab, then the wait for the next; on the feed's thread.
  void grabNext();
  void finish();

  std::unique_ptr<ScreenCapturer> capturer_;
  const ScreenRect area_;
  const std::chrono::nanoseconds period_;
  FrameCallback onFrame_;
  StopCallback onStopped_;
  const std::shared_ptr<TimeSource> time_;
  mutable std::mutex lock_;
  bool stopping_ = false;
  bool ended_ = false;
  // The feed's thread runs this loop; the next grab's wait is armed on it. Used on the feed's
  // thread only (and by `stop` once that thread has ended).
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  TimePoint next_;
  TimeSource::TimerHandle wait_;
  std::thread thread_;
};

}  // namespace quillane
