#pragma once

// One connection to the PulseAudio server for the backends in this folder: a threaded main
// loop (a thread of its own) with a context on it. Only backends include this header.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/audio_device.h"

namespace quillane {

// Holds the main loop's lock for a scope. Callbacks of the loop run with it held.
class PulseLoopLock {
 public:
  explicit PulseLoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
    pa_threaded_mainloop_lock(loop_);
  }
  ~PulseLoopLock() { pa_threaded_mainloop_unlock(loop_); }
  PulseLoopLock(const PulseLoopLock&) = delete;
  PulseLoopLock& operator=(const PulseLoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// The server's default devices by name; an empty name when it has none.
struct PulseDefaults {
  std::string sinkName;
  std::string sourceName;
  bool operator==(const PulseDefaults&) const = default;
};

class PulseSession {
 public:
  // Connects without starting a server and waits, at most `timeout`, until the context is
  // ready. The server is the one PULSE_SERVER or the client configuration names, else the
  // user's. Throws AudioDeviceError(noServer) with the server's words.
  PulseSession(const char* clientName, std::chrono::milliseconds timeout);
  // Disconnects, stops the loop's thread and frees everything. Not on the loop's thread.
  ~PulseSession();
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // Whether the caller runs on the loop's thread (inside a callback).
  bool onLoopThread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }

  // The server's words for the context's last error.
  std::string lastErrorText() const;

  // Waits, with the loop's lock held, until `operation` is done or cancelled, then releases it.
  // False when it was cancelled (the connection broke).
  bool await(pa_operation* operation);
  // The default sink and source; absent when the connection broke. Loop's lock held.
  std::optional<PulseDefaults> readDefaults();

  // Wakes a caller blocked in `await` or in a wait of its own on the loop.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  void release();

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool timedOut_ = false;
};

}  // namespace quillane
