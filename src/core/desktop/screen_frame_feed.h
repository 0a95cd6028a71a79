#pragma once
// A steady series of grabs of one screen area at a frame rate, on a thread of its own, each
// picture handed to a callback with the time it was grabbed. It serves the cached frames of
// still snapshots and is the capture loop a live screen stream can run on.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/screen_capturer.h"

namespace quillane {

class ScreenFrameFeed {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Called on the feed's thread with each picture (valid during the call only). Returning
  // false ends the feed after this frame.
  using FrameCallback = std::function<bool(const ScreenImage& image, TimePoint grabbedAt)>;
  // Called on the feed's thread when a grab fails; the feed has ended.
  using StopCallback = std::function<void(const std::string& reason)>;

  // Starts grabbing `area` with `capturer` (which the feed then uses alone) every 1 ÷
  // `framesPerSecond` seconds (1 per second below 1). A slow grab or callback delays the next
  // frame; frames are not queued up to catch up.
  ScreenFrameFeed(std::unique_ptr<ScreenCapturer> capturer, ScreenRect area, double framesPerSecond,
                  FrameCallback onFrame, StopCallback onStopped = {});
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
  void run();
  void finish();

  std::unique_ptr<ScreenCapturer> capturer_;
  const ScreenRect area_;
  const std::chrono::nanoseconds period_;
  FrameCallback onFrame_;
  StopCallback onStopped_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace quillane
