#pragma once
// Starts the tests' Wayland recording client (tests/tools/wayland_recording_client.cpp) in a
// compositor's session. Header-only.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "test_support/spawned_process.h"

namespace quillane {

// The client with `arguments`, its environment the session's `environment`, once its picture is
// on the screen; null when it does not get there within `limit`.
inline std::unique_ptr<SpawnedProcess> startWaylandRecorder(
    const std::vector<std::string>& environment, const std::vector<std::string>& arguments,
    std::chrono::milliseconds limit) {
  std::vector<std::string> argv{QUILLANE_WAYLAND_RECORDER};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto recorder = std::make_unique<SpawnedProcess>(argv, environment);
  if (recorder->waitForLine("ready", limit) < 0) return nullptr;
  return recorder;
}

}  // namespace quillane
