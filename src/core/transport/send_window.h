#pragma once
// How much a link lets out of its hands: the bytes beyond the daemon (in the kernel, the relay
// and the phone's radio link) that were written and not yet known to have been read. It keeps
// them near what the link drains in a short target delay, by the delay it measures (as LEDBAT
// does): each acknowledgement moves the window by the bytes it acknowledged, times how far the
// queue delay is below the target (growing) or above it (shrinking, at most by the bytes
// acknowledged). So a queue that stays under the target lets the window double every round
// trip, one of twice the target or more shrinks it as fast as it drains, and the window grows
// back as soon as the delay falls. It grows only while it is used: never past twice what was
// in flight when the acknowledgement came.
//
//   SendWindow window;
//   if (window.admits(inFlight, message.size())) write(message);
//   window.acknowledged(bytesRead, inFlightBefore, delays.queueingSeconds());
//
// A message larger than the window still leaves once nothing is in flight, so nothing waits for
// good. Not thread-safe: its owner serialises the calls.
#include <cstddef>

namespace quillane {

class SendWindow {
 public:
  struct Settings {
    // The queue delay beyond the daemon the window aims for.
    double targetDelaySeconds = 0.05;
    std::size_t minBytes = 16 * 1024;
    std::size_t initialBytes = 64 * 1024;
    std::size_t maxBytes = 4 * 1024 * 1024;
  };

  SendWindow() : SendWindow(Settings{}) {}
  explicit SendWindow(Settings settings);

  // Whether a message of `bytes` may leave while `inFlight` bytes are beyond the daemon.
  bool admits(std::size_t inFlight, std::size_t bytes) const;
  // `ackedBytes` were read beyond the daemon, while `inFlight` bytes were (these included), and
  // the queue delay measured now is `queueingSeconds`.
  void acknowledged(std::size_t ackedBytes, std::size_t inFlight, double queueingSeconds);
  std::size_t bytes() const { return bytes_; }

 private:
  const Settings settings_;
  std::size_t bytes_;
};

}  // namespace quillane
