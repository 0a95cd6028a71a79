#pragma once

// The system's announcements that the computer is about to sleep and has woken up.

#include <functional>
#include <memory>
#include <string>

namespace quillane {

class SleepWakeSource {
 public:
  struct Handlers {
    // The computer is about to sleep. The system waits for this call to return (within its
    // own limit) before it sleeps, so the handler can close connections cleanly.
    std::function<void()> willSleep;
    // The computer has woken up.
    std::function<void()> didWake;
  };

  virtual ~SleepWakeSource() = default;

  // Begins listening. False when the system's announcements cannot be had (no system bus, as
  // in containers); `unavailableReason` then says why and no handler is ever called. Handlers
  // run on the source's own thread. Called at most once.
  virtual bool start(Handlers handlers) = 0;
  virtual std::string unavailableReason() const = 0;
  // Ends listening; no call of a handler begins afterwards. Idempotent.
  virtual void stop() = 0;
};

// The system's source: systemd-logind's PrepareForSleep signal over the system bus, holding a
// delay inhibitor while awake so that the computer waits for `willSleep` before it sleeps. Its
// thread is named "sleep-wake" and, at rest, sleeps without a time limit.
std::unique_ptr<SleepWakeSource> makeSleepWakeSource();

}  // namespace quillane
