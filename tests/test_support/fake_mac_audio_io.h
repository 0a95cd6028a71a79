#pragma once
// A sound device for stream tests, driven by the test: it records how it was started, played
// and stopped, hands the stream microphone blocks on request, accepts or refuses playback as
// told and reports whatever queue length the test sets. Header-only.
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/services/mac_audio_io.h"

namespace quillane {

class FakeMacAudioIO : public MacAudioIO {
 public:
  void start(bool listen, bool talk, CapturedCallback onCaptured,
             StoppedCallback onStopped) override {
    std::function<void()> during;
    {
      std::lock_guard guard(lock_);
      ++starts_;
      listen_ = listen;
      talk_ = talk;
      onCaptured_ = std::move(onCaptured);
      onStopped_ = std::move(onStopped);
      during = duringStart;
    }
    if (during) during();
    if (startError) throw std::runtime_error(*startError);
  }
  bool play(std::span<const std::int16_t> samples) override {
    std::lock_guard guard(lock_);
    played_.emplace_back(samples.begin(), samples.end());
    return acceptPlayback;
  }
  double queuedSeconds() override {
    std::lock_guard guard(lock_);
    return queued;
  }
  void stop() override {
    std::lock_guard guard(lock_);
    ++stops_;
  }

  // Test side.
  void capture(const std::vector<std::int16_t>& samples) {
    CapturedCallback callback;
    {
      std::lock_guard guard(lock_);
      callback = onCaptured_;
    }
    if (callback) callback(samples);
  }
  void giveUp(const std::string& reason) {
    StoppedCallback callback;
    {
      std::lock_guard guard(lock_);
      callback = onStopped_;
    }
    if (callback) callback(reason);
  }
  int starts() {
    std::lock_guard guard(lock_);
    return starts_;
  }
  int stops() {
    std::lock_guard guard(lock_);
    return stops_;
  }
  bool listen() {
    std::lock_guard guard(lock_);
    return listen_;
  }
  bool talk() {
    std::lock_guard guard(lock_);
    return talk_;
  }
  std::vector<std::vector<std::int16_t>> played() {
    std::lock_guard guard(lock_);
    return played_;
  }

  // Set before use.
  std::optional<std::string> startError;
  std::function<void()> duringStart;
  bool acceptPlayback = true;
  double queued = 0;

 private:
  std::mutex lock_;
  int starts_ = 0;
  int stops_ = 0;
  bool listen_ = false;
  bool talk_ = false;
  CapturedCallback onCaptured_;
  StoppedCallback onStopped_;
  std::vector<std::vector<std::int16_t>> played_;
};

}  // namespace quillane
